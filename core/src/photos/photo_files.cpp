/*
 * Looks up a job's photo through the job's own stored row and deletes a stored photo with its
 * previews. Deletion holds the transition lock and then the database lock for the whole removal,
 * so the row lookup, the unlinks and the clearing of the path happen as one step against other
 * transitions. After the locks' inner scope ends, the gallery revision is bumped so gallery
 * readers can tell that something changed.
 */
#include "photos/photo_files.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "state/app_state.h"
#include "state/job_store.h"
#include "state/load_state.h"
#include "storage/previews.h"

namespace kestrova {

std::expected<JobPhoto, std::string> job_photo(AppState& state, const std::string& job_id) {
    auto row = load_job_row(state, job_id);
    if (!row) return std::unexpected(row.error());
    // The outer expected carries database errors; an empty inner optional means the id has no row.
    if (!*row) return std::unexpected(std::string(kJobNotFound));
    auto& [job, file_path] = **row;
    if (file_path.empty()) return std::unexpected(std::string(kPhotoFileGone));
    std::error_code ec;
    std::filesystem::path path(file_path);
    // symlink_status does not follow links: a link at the path counts as present even if its
    // target is gone, and a failed check counts as gone.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) 
        return std::unexpected(std::string(kPhotoFileGone));
    return JobPhoto{std::move(job), std::move(path)};
}

std::expected<void, std::string> delete_gallery_file(AppState& state, const std::string& job_id) {
    // Taken before the database lock; callers taking both must keep this order.
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        std::string path;
        std::string json;
        {
            auto row = find_job_row(conn, job_id);
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected("Foto tidak ditemukan");
            path = std::move((*row)->file_path);
            json = std::move((*row)->json);
        }
        // Previews are only removed when the row's JSON parses as a job, since their names come
        // from its sha256; unlink errors on previews are ignored, so a missing preview is not a
        // failure.
        if (auto job = job_from_json(json)) {
            for (auto size : {PreviewSize::Tile, PreviewSize::Display}) {
                if (auto preview = thumbnail_path(state.data_dir, job->sha256, size))
                    (void)::unlink(preview->c_str());
            }
        }
        if (!path.empty()) {
            // unlink, never a folder removal: a folder found at a photo's
            // path (even an empty one) is refused with the system's text and stays.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
            // Clears by path, not by id, so every row naming the same file loses its path
            // together.
            if (auto r = clear_job_file_path(conn, path); !r)
                return std::unexpected(r.error());
        }
    }
    // Bumped even when the row named no file, since its previews may still have been removed.
    state.gallery_rev.fetch_add(1);
    return {};
}

}  // namespace kestrova
