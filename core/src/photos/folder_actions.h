#pragma once
// Showing photo folders and files in the desktop's file manager. Every path
// comes from the core's own state and rows: the photo root, an event's
// recorded folder (refused unless it is one plain folder name, so it cannot
// lead out of the photo root), or a job's stored photo path.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/opener.h"

namespace kestrova {

struct AppState;

// Asks the opener to reveal the file or open the folder:
// "Pengelola berkas tidak dapat dibuka: {}" when nothing could be started.
std::expected<void, std::string> run_open(Opener* opener, const std::filesystem::path& path, bool reveal);

// Reveals a regular file (symbolic links followed), else
// "File tidak ditemukan: {}" with the path.
std::expected<void, std::string> reveal_in_file_manager(Opener* opener, const std::filesystem::path& path);

// Opens a folder (symbolic links followed), else "Folder tidak ditemukan: {}" with the path.
std::expected<void, std::string> open_folder_in_file_manager(Opener* opener, const std::filesystem::path& path);

// Opens the photo root (never creating it); answers its path as text.
std::expected<std::string, std::string> open_photo_root_blocking(AppState& state, Opener* opener);

// Opens an event's folder, recording and creating it on first use; answers its path as text.
std::expected<std::string, std::string> open_event_folder_blocking(AppState& state, Opener* opener,
                                                                   const std::optional<std::string>& event_id,
                                                                   const std::optional<std::string>& event_name);

// Reveals a job's photo file where its row says it is.
std::expected<void, std::string> reveal_job_file_blocking(AppState& state, Opener* opener, const std::string& job_id);

}  // namespace kestrova
