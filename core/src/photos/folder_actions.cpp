/*
 * Opens folders, or reveals files, in the desktop file manager through an Opener, with error texts
 * meant for the operator. Each public action first checks that its target exists as the right kind
 * of entry, then calls run_open. A null opener, meaning no desktop session, fails with its own
 * text. Paths are answered as lossy UTF-8 text of the native path.
 */
#include "photos/folder_actions.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "photos/photo_files.h"
#include "state/app_state.h"
#include "state/load_state.h"
#include "storage/event_dirs.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

// reveal chooses between showing a file in its folder and opening the path itself. Only whether
// the opener could start is checked.
std::expected<void, std::string> run_open(Opener* opener, const fs::path& path, bool reveal) {
    if (!opener) return std::unexpected(std::string("Pengelola berkas tidak dapat dibuka: tidak ada sesi desktop"));
    auto started = reveal ? opener->reveal(path) : opener->open(path);
    if (!started) return std::unexpected(fmt::format("Pengelola berkas tidak dapat dibuka: {}", started.error()));
    return {};
}

std::expected<void, std::string> reveal_in_file_manager(Opener* opener, const fs::path& path) {
    std::error_code ec;
    // With an error code, a permission or lookup failure counts as not found instead of throwing.
    // The test follows links, so a link to a regular file passes.
    if (!fs::is_regular_file(path, ec)) return std::unexpected(fmt::format("File tidak ditemukan: {}", path_text(path)));
    return run_open(opener, path, true);
}

std::expected<void, std::string> open_folder_in_file_manager(Opener* opener, const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return std::unexpected(fmt::format("Folder tidak ditemukan: {}", path_text(path)));
    return run_open(opener, path, false);
}

std::expected<std::string, std::string> open_photo_root_blocking(AppState& state, Opener* opener) {
    if (auto opened = open_folder_in_file_manager(opener, state.photo_root); !opened)
        return std::unexpected(opened.error());
    return path_text(state.photo_root);
}

std::expected<std::string, std::string> open_event_folder_blocking(AppState& state, Opener* opener,
                                                                   const std::optional<std::string>& event_id,
                                                                   const std::optional<std::string>& event_name) {
    // The event folder may be created here, before the opener is checked, so it stays even when no
    // file manager can be started.
    auto dir = ensure_event_dir(state.db, state.photo_root, event_id, event_name);
    if (!dir) return std::unexpected(dir.error());
    if (auto opened = open_folder_in_file_manager(opener, *dir); !opened) return std::unexpected(opened.error());
    return path_text(*dir);
}

std::expected<void, std::string> reveal_job_file_blocking(AppState& state, Opener* opener, const std::string& job_id) {
    // An unknown job and a job whose file is gone get distinct texts. The empty stored path marks
    // the second case.
    auto row = load_job_row(state, job_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(kJobNotFound));
    const std::string& file_path = (*row)->second;
    if (file_path.empty()) return std::unexpected(std::string(kPhotoFileGone));
    return reveal_in_file_manager(opener, fs::path(file_path));
}

}  // namespace kestrova
