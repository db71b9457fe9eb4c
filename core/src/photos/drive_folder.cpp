#include "photos/drive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr std::string_view kAccountPrefix = "GoogleDrive-";

void add_candidate(std::vector<DriveCandidate>& list, const fs::path& folder, std::string label) {
    if (!is_existing_folder(folder)) return;
    std::string path = utf8_lossy(folder.native());
    for (const auto& c : list)
        if (c.path == path) return;
    list.push_back({std::move(path), std::move(label), probe_writable(folder)});
}

}  // namespace

bool is_existing_folder(const fs::path& path) {
    if (!path.is_absolute()) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool probe_writable(const fs::path& folder) {
    if (!folder.is_absolute()) return false;
    const fs::path probe = folder / fmt::format(".kestrova-write-test-{}", ::getpid());
    // Exclusive creation never opens what is already there: not a link (to
    // follow), not a pipe (to block on), not a hard link (to truncate).
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(probe.c_str(), kFlags, 0666);
    if (fd < 0 && errno == EEXIST) {
        // A leftover of our own name: removing the name touches nothing it
        // points to. Then try once more.
        ::unlink(probe.c_str());
        fd = ::open(probe.c_str(), kFlags, 0666);
    }
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::vector<DriveCandidate> drive_candidates() {
    std::vector<DriveCandidate> list;
    const char* home_env = std::getenv("HOME");
    if (!home_env || !*home_env) return list;
    const fs::path home(home_env);
    if (!is_existing_folder(home)) return list;

    // Current layout: one folder per signed-in account, in listing order.
    const fs::path cloud = home / "Library" / "CloudStorage";
    if (DIR* dir = ::opendir(cloud.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = utf8_lossy(e->d_name);
            if (name.size() < kAccountPrefix.size() || !name.starts_with(kAccountPrefix)) continue;
            add_candidate(list, cloud / e->d_name / "My Drive",
                          fmt::format("My Drive \u00b7 {}", name.substr(kAccountPrefix.size())));
        }
        ::closedir(dir);
    }
    // Older layout.
    add_candidate(list, home / "Google Drive" / "My Drive", "My Drive");
    return list;
}

std::string write_drive_candidates_json(const std::vector<DriveCandidate>& list) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& c : list) {
        w.begin_object();
        w.member("path", c.path);
        w.member("label", c.label);
        w.member("writable", c.writable);
        w.end_object();
    }
    w.end_array();
    return out;
}

std::expected<void, std::string> set_drive_root(AppState& state, std::string_view path) {
    const std::string root(trim_white_space(path));
    if (!root.empty()) {
        if (!is_existing_folder(root)) return std::unexpected(std::string("Folder itu tidak ada"));
        if (!probe_writable(root)) return std::unexpected(std::string("Folder itu tidak bisa ditulis"));
    }
    {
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
    if (!base.is_absolute()) return std::unexpected(std::string("Folder itu tidak ada"));
    const fs::path folder = base / kDriveSystemFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);  // 0777 before the umask
    if (ec) return std::unexpected(os_error_text(ec));
    // Something other than a folder stands under the name, as mkdir would say.
    if (!is_existing_folder(folder)) return std::unexpected(os_error_text(EEXIST));
    return folder;
}

std::expected<std::string, std::string> open_drive_folder_blocking(AppState& state, Opener* opener) {
    auto folder = ensure_drive_system_folder(state);
    if (!folder) return std::unexpected(folder.error());
    if (auto r = open_folder_in_file_manager(opener, *folder); !r) return std::unexpected(r.error());
    return utf8_lossy(folder->native());
}

}  // namespace kestrova
