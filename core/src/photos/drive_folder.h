#pragma once
// The Drive folder: a folder on this computer that a sync program keeps in
// step with the operator's cloud drive. The assistant only writes files into
// it (see drive_copy.h); it never signs in anywhere or talks to the network.
//
// The chosen folder is the Drive root, stored as the `drive_root` setting;
// the empty text means none is chosen. The assistant's own files go into the
// folder "Kestrova" inside it, one folder per shared event.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/opener.h"
#include "state/app_state.h"
#include "proto/answers.h"

namespace kestrova {

inline constexpr const char* kDriveSystemFolder = "Kestrova";

// Whether an empty file ".kestrova-write-test-<pid>" can be created in the
// folder; the file is removed again at once. The probe creates its file
// exclusively and never follows a link, so a link, pipe or hard link planted
// under the probe's name can neither send the write elsewhere, truncate
// another file nor block. A path that is not absolute gives false.
bool probe_writable(const std::filesystem::path& folder);

// Whether the path is absolute and names an existing folder (following links).
bool is_existing_folder(const std::filesystem::path& path);

// The Drive folders of the home folder in `HOME`, as the sync programs of
// this system keep them: every "Insync/<account>/Google Drive" (accounts in
// name order, labelled "My Drive · <account>"), then "Google Drive",
// "GoogleDrive" and "google-drive" ("My Drive"), then every rclone remote
// mounted inside the home folder ("rclone · <remote>"), in the order of the
// mount table. Only existing folders, each once. Never fails: a missing home,
// layout or mount table gives fewer candidates.
std::vector<DriveCandidate> drive_candidates();
// The same, with the mount table read from `mounts_file` instead of
// /proc/self/mounts.
std::vector<DriveCandidate> drive_candidates_in(const std::filesystem::path& mounts_file);

// One rclone remote mounted as a folder.
struct RcloneMount {
    std::string remote;  // the mount's source, such as "gdrive:" or "gdrive:Foto"
    std::filesystem::path point;
    bool operator==(const RcloneMount&) const = default;
};
// The rclone mounts (type "fuse.rclone") of a mount table in the form of
// /proc/self/mounts whose mount point lies inside `home` (never the home
// folder itself). The kernel's octal escapes (\040 for a blank, \011,
// \012, \134) are decoded; a line that is not a mount is skipped.
std::vector<RcloneMount> rclone_mounts_under(std::string_view mounts, const std::filesystem::path& home);
// One field of a mount table line with its octal escapes decoded; any other
// backslash stays as it is.
std::string unescape_mount_field(std::string_view field);

// `[{"path","label","writable"}, ...]`
std::string write_drive_candidates_json(const std::vector<DriveCandidate>& list);

// Chooses (or, with a blank text, detaches) the Drive root: trimmed of white
// space, checked ("Folder itu tidak ada", "Folder itu tidak bisa ditulis"),
// stored, and then put into the Drive status (`root`, `ready`, empty
// `detail`; the counts stay).
std::expected<void, std::string> set_drive_root(AppState& state, std::string_view path);

// The stored root's "Kestrova" folder, created with every missing folder
// above it: "Belum ada folder Google Drive yang dipilih" when no root is
// chosen, "Folder itu tidak ada" for a stored root that is not absolute,
// else the system's own text when it cannot be created.
std::expected<std::filesystem::path, std::string> ensure_drive_system_folder(AppState& state);

// Makes the "Kestrova" folder as above and opens it in the file manager;
// answers its path as text.
std::expected<std::string, std::string> open_drive_folder_blocking(AppState& state, Opener* opener);

}  // namespace kestrova
