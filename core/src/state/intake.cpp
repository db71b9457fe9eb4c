#include "state/intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/job_store.h"
#include "reports/report_store.h"
#include "storage/event_dirs.h"

namespace kestrova {

namespace {

// The job stored for the device and clientJobId, with the file path of its row.
std::expected<std::optional<Job>, std::string> stored_job(Database& conn, std::string_view device_id,
                                                          std::string_view client_job_id) {
    auto row = find_job_row_by_client_id(conn, device_id, client_job_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Job>();
    auto stored = job_from_json((*row)->json);
    if (!stored) return std::unexpected(stored.error());
    stored->file_path = std::move((*row)->file_path);
    return std::optional<Job>(std::move(*stored));
}

}  // namespace

std::expected<std::optional<Job>, std::string> find_stored_job(AppState& state, std::string_view device_id,
                                                               std::string_view client_job_id) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return stored_job(***db, device_id, client_job_id);
}

namespace {

bool nothing_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// insert_job with the photo's place found on the held connection, inside the
// job's transaction, by `place`.
template <class Place>
std::expected<IntakeResult, std::string> store_job(AppState& state, std::string_view device_id, Job job,
                                                   const std::filesystem::path& source, Place place) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;

    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());

    auto final_path = place(conn);
    if (!final_path) return std::unexpected(final_path.error());
    job.file_path = final_path->string();
    // A job enters the store still named after the tablet that sent it; the
    // dispatcher later gives `device_name` the queue's name, so the sender's
    // name is kept apart for the console. A reprint brings its photo's.
    if (job.sender_name.empty()) job.sender_name = job.device_name;
    const bool move_needed = source != *final_path;

    auto inserted = insert_job_row_if_new(conn, device_id, job);
    if (!inserted) return std::unexpected(inserted.error());

    if (*inserted) {
        if (auto r = upsert_report_entry(conn, state.report_session_id, job); !r) return std::unexpected(r.error());
        if (move_needed) {
            // A folder the move makes goes again when the job is not stored;
            // one that was there (the operator's, or another job's) stays.
            const auto folder = final_path->parent_path();
            const bool folder_made = nothing_at(folder);
            auto undo_folder = [&] {
                if (folder_made) (void)::rmdir(folder.c_str());
            };
            if (auto moved = move_file(source, *final_path); !moved) {
                undo_folder();
                return std::unexpected(fmt::format("Gagal menyimpan file final: {}", moved.error()));
            }
            if (auto c = tx->commit(); !c) {
                (void)::unlink(final_path->c_str());
                undo_folder();
                return std::unexpected(c.error());
            }
        } else if (auto c = tx->commit(); !c) {
            return std::unexpected(c.error());
        }
        db->release();
        state.gallery_rev.fetch_add(1);
        state.reports_rev.fetch_add(1);
        return IntakeResult{IntakeResult::Kind::created, std::move(job)};
    }

    // Ignored: the device sent this clientJobId before.
    auto stored = stored_job(conn, device_id, job.client_job_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(std::string("Query returned no rows"));
    if (move_needed) (void)::unlink(source.c_str());
    return IntakeResult{IntakeResult::Kind::duplicate, std::move(**stored)};
    // Rolled back as it goes: an event folder's row written for it goes too.
}

}  // namespace

std::expected<IntakeResult, std::string> insert_job(AppState& state, std::string_view device_id, Job job,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& final_path) {
    return store_job(state, device_id, std::move(job), source,
                     [&](Database&) -> std::expected<std::filesystem::path, std::string> { return final_path; });
}

std::expected<IntakeResult, std::string> insert_uploaded_job(AppState& state, std::string_view device_id, Job job,
                                                             const std::filesystem::path& source,
                                                             std::string_view file_name) {
    const std::optional<std::string> event_id = job.event_id, event_name = job.event_name;
    return store_job(state, device_id, std::move(job), source,
                     [&](Database& conn) -> std::expected<std::filesystem::path, std::string> {
                         auto folder = event_dir_path(conn, state.photo_root, event_id, event_name);
                         if (!folder) return std::unexpected(folder.error());
                         return *folder / file_name;
                     });
}

void push_job_front(std::vector<Job>& jobs, Job job) { jobs.insert(jobs.begin(), std::move(job)); }

bool is_live_event(AppState& state, const std::optional<std::string>& event_id) {
    auto mem = state.state.lock();
    if (!mem) return false;
    const auto& live = (*mem)->live;
    return live && live->event_id == event_id;
}

}  // namespace kestrova
