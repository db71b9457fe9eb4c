#pragma once
// The Drive copy: a long-running thread that, every 5 s, copies the files of
// each shared event's folder under the photo root into
// "<Drive root>/Kestrova/<event folder name>/", where the sync program picks
// them up. A shared event is one switched on for the Drive and filed in an
// event folder.
//
// Each file is copied under "<name>.<pid>.part" and renamed into place, so a
// file under its final name in the Drive is always whole; such a temporary
// file left by a copier that is gone (a crash midway) is removed at the next
// pass. A target of the same size as its source counts as done (size is the
// only comparison); ".part" files, sub-folders and symbolic links of any
// kind (an event folder that is a link, a link inside one) are never copied
// nor followed; nothing else in the Drive is ever deleted. The thread takes the database lock only to read the root and
// the shared events, and the state lock only to write the status; it never
// takes the transition lock, so a photo moved or deleted meanwhile simply
// fails or is missing in that pass.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "photos/event_share_store.h"
#include "state/app_state.h"

namespace kestrova {

// What one pass did: files copied, files and event folders that failed, and
// the last folder error of the pass.
struct DrivePass {
    std::uint64_t copied = 0;
    std::uint64_t failed = 0;
    std::optional<std::string> error;
};

// Nothing when the root can take copies, else why not:
// "Folder Drive tidak ditemukan. Periksa program sinkronisasinya (rclone, Insync, atau sejenisnya) masih berjalan."
// (missing, not a folder, or not an absolute path) or
// "Folder Drive tidak bisa ditulis. Periksa izin foldernya.".
std::optional<std::string> check_drive_root(const std::filesystem::path& root);

// Copies every shared event's files into the Drive root. A stored folder
// name that is not one plain folder name is skipped (it would lead out of
// the photo root or into another event's copy); a file that is its own
// target (the Drive folder is the photo root's own folder) is left alone.
DrivePass copy_shared_events(const std::filesystem::path& drive_root, const std::filesystem::path& photo_root,
                             const std::vector<SharedEventDir>& events);

// Puts one pass into the Drive status: `root`, `copied` += copied,
// `failed` = failed, `ready` = no error, `detail` = the error or empty.
void set_drive_status(AppState& state, const std::string& root, std::uint64_t copied, std::uint64_t failed,
                      const std::optional<std::string>& error);

// One pass: reads the root and the shared events afresh; without a root, or
// when the database cannot be read, it changes nothing.
void drive_copy_pass(AppState& state);

// Sleeps 5 s, then makes a pass, for the life of the process.
[[noreturn]] void drive_copy_thread(std::shared_ptr<AppState> state);

// Switches the Drive copy of an event (none: the photos without an event)
// on or off. Switching on needs a chosen root: "Pilih folder Google Drive
// dulu di daftar event Galeri".
std::expected<void, std::string> set_event_drive(AppState& state, const std::optional<std::string>& event_id,
                                                 bool enabled);

}  // namespace kestrova
