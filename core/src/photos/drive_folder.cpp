/*
 * Finds, checks and stores the local folder that a sync program mirrors to the cloud drive.
 * Candidates come from three sources in a fixed order: the Insync account folders, three usual
 * home-folder names, and rclone FUSE mounts read from the mount table. Each candidate passes
 * through add_candidate, which drops missing folders and repeats and records a write probe.
 * set_drive_root checks a chosen path with is_existing_folder and probe_writable, saves it in the
 * database, and only then copies it into the in-memory Drive status. ensure_drive_system_folder
 * and open_drive_folder_blocking build on the stored root to make and show the "Kestrova" folder.
 */
#include "photos/drive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "json/json.h"
#include "photos/folder_actions.h"
#include "state/meta_store.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

constexpr const char* kSystemMounts = "/proc/self/mounts";

// Repeats are matched on the lossy UTF-8 text, so the first source to list a folder keeps its
// label. Writability is probed here, when the list is built, so a read-only folder is still
// offered but flagged.
void add_candidate(std::vector<DriveCandidate>& list, const fs::path& folder, std::string label) {
    if (!is_existing_folder(folder)) return;
    std::string path = utf8_lossy(folder.native());
    for (const auto& c : list)
        if (c.path == path) return;
    list.push_back({std::move(path), std::move(label), probe_writable(folder)});
}

}  // namespace

// stat rather than lstat, so a symbolic link to a folder counts as a folder. A relative path is
// refused before any system call, so the answer never depends on the working directory.
bool is_existing_folder(const fs::path& path) {
    if (!path.is_absolute()) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool probe_writable(const fs::path& folder) {
    if (!folder.is_absolute()) return false;
    // The process id in the name keeps two processes probing the same folder from using one file.
    const fs::path probe = folder / fmt::format(".kestrova-write-test-{}", ::getpid());
    // Exclusive creation never opens what is already there: not a link (to
    // follow), not a pipe (to block on), not a hard link (to truncate).
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::open(probe.c_str(), kFlags, 0666));
    // Only EEXIST leads to the single retry. Any other failure, such as EACCES or a read-only file
    // system, and a failed retry both give false.
    if (!fd && errno == EEXIST) {
        // A leftover of our own name: removing the name touches nothing it
        // points to. Then try once more.
        ::unlink(probe.c_str());
        fd.reset(::open(probe.c_str(), kFlags, 0666));
    }
    if (!fd) return false;
    fd.reset();
    ::unlink(probe.c_str());
    return true;
}

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The kernel writes blank, tab, newline and backslash as \ooo.
        if (field[i] == '\\' && field.size() - i >= 4) {
            auto octal = [](char c) { return c >= '0' && c <= '7'; };
            if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
                int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
                // "\000" would make a NUL byte and "\777" is 511, beyond a byte, so both stay
                // literal as four characters.
                if (v > 0 && v < 256) {
                    out.push_back(static_cast<char>(v));
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Splits on newlines. A last line without one is still read, and blank lines yield fewer than
// three fields and are skipped.
std::vector<RcloneMount> rclone_mounts_under(std::string_view mounts, const fs::path& home) {
    std::vector<RcloneMount> out;
    std::size_t at = 0;
    while (at < mounts.size()) {
        std::size_t end = mounts.find('\n', at);
        if (end == std::string_view::npos) end = mounts.size();
        std::string_view line = mounts.substr(at, end - at);
        at = end + 1;
        // "<source> <mount point> <type> <options> <dump> <pass>"
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        // Only source, mount point and type are needed. Runs of blanks are skipped, and the fields
        // stay escaped until decoded below.
        while (i < line.size() && fields.size() < 3) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ') ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 3 || fields[2] != "fuse.rclone") continue;
        fs::path point(unescape_mount_field(fields[1]));
        // Inside the home folder, and not the home folder itself.
        if (!point.is_absolute() || !path_is_under(point, home) || path_is_under(home, point)) continue;
        out.push_back({utf8_lossy(unescape_mount_field(fields[0])), std::move(point)});
    }
    return out;
}

std::vector<DriveCandidate> drive_candidates() { return drive_candidates_in(kSystemMounts); }

std::vector<DriveCandidate> drive_candidates_in(const fs::path& mounts_file) {
    std::vector<DriveCandidate> list;
    // An unset or empty HOME gives no candidates at all, as does a HOME that is relative or not a
    // folder.
    const char* home_env = std::getenv("HOME");
    if (!home_env || !*home_env) return list;
    const fs::path home(home_env);
    if (!is_existing_folder(home)) return list;

    // Insync: one "Google Drive" folder per account folder, accounts by name.
    std::vector<std::string> accounts;
    const fs::path insync = home / "Insync";
    // A missing Insync folder just skips this source. readdir gives no set order, hence the sort
    // below, and entries that are not account folders are filtered out by add_candidate.
    if (DIR* dir = ::opendir(insync.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name != "." && name != "..") accounts.emplace_back(name);
        }
        ::closedir(dir);
    }
    std::sort(accounts.begin(), accounts.end());
    for (const auto& account : accounts)
        add_candidate(list, insync / account / "Google Drive", fmt::format("My Drive \u00b7 {}", utf8_lossy(account)));

    // Folders that sync programs are usually set to keep in the home folder.
    for (const char* name : {"Google Drive", "GoogleDrive", "google-drive"}) add_candidate(list, home / name, "My Drive");

    // Remotes that rclone has mounted in the home folder, in mount order.
    if (auto mounts = read_file(mounts_file)) {
        // An unreadable mount table only removes the rclone candidates.
        for (auto& m : rclone_mounts_under(*mounts, home))
            add_candidate(list, m.point, fmt::format("rclone \u00b7 {}", m.remote));
    }
    return list;
}

std::string write_drive_candidates_json(const std::vector<DriveCandidate>& list) {
    std::string out;
    json::Writer w(out);
    write_list(w, list, write_drive_candidate);
    return out;
}

std::expected<void, std::string> set_drive_root(AppState& state, std::string_view path) {
    // Blank text, after trimming, skips both checks and stores the empty root, which detaches the
    // Drive and sets ready to false.
    const std::string root(trim_white_space(path));
    if (!root.empty()) {
        if (!is_existing_folder(root)) return std::unexpected(std::string("Folder itu tidak ada"));
        if (!probe_writable(root)) return std::unexpected(std::string("Folder itu tidak bisa ditulis"));
    }
    {
        // The database is written first and its lock is released before the state lock is taken,
        // so the two locks are never held together. A failed write leaves the in-memory status
        // untouched.
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        if (auto r = upsert_meta(***db, "drive_root", root); !r) return std::unexpected(r.error());
    }
    if (auto mem = state.state.lock()) {
        (*mem)->drive.root = root;
        (*mem)->drive.ready = !root.empty();
        (*mem)->drive.detail.clear();
    }
    return {};
}

std::expected<fs::path, std::string> ensure_drive_system_folder(AppState& state) {
    auto root = load_drive_root(state);
    if (!root) return std::unexpected(root.error());
    if (root->empty()) return std::unexpected(std::string("Belum ada folder Google Drive yang dipilih"));
    const fs::path base(*root);
    // A relative stored root gets the same text as a missing folder, so no folder is ever created
    // relative to the working directory.
    if (!base.is_absolute()) return std::unexpected(std::string("Folder itu tidak ada"));
    const fs::path folder = base / kDriveSystemFolder;
    std::error_code ec;
    // create_directories reports no error when the folder already exists, so repeated calls are
    // harmless.
    fs::create_directories(folder, ec);  // 0777 before the umask
    if (ec) return std::unexpected(os_error_text(ec));
    // Something other than a folder stands under the name, as mkdir would say.
    if (!is_existing_folder(folder)) return std::unexpected(os_error_text(EEXIST));
    return folder;
}

std::expected<std::string, std::string> open_drive_folder_blocking(AppState& state, Opener* opener) {
    // The folder is made before the opener is used, so it stays in place even when the file
    // manager cannot be started.
    auto folder = ensure_drive_system_folder(state);
    if (!folder) return std::unexpected(folder.error());
    if (auto r = open_folder_in_file_manager(opener, *folder); !r) return std::unexpected(r.error());
    return utf8_lossy(folder->native());
}

}  // namespace kestrova
