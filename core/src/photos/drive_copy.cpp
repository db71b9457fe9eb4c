#include "photos/drive_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "base/files.h"
#include "photos/drive_folder.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

constexpr const char* kRootMissing = "Folder Drive tidak ditemukan. Periksa program sinkronisasinya (rclone, Insync, atau sejenisnya) masih berjalan.";
constexpr const char* kRootReadOnly = "Folder Drive tidak bisa ditulis. Periksa izin foldernya.";
constexpr const char* kNeedRoot = "Pilih folder Google Drive dulu di daftar event Galeri";

std::string folder_error(int err) { return fmt::format("Folder Drive tidak dapat ditulis: {}", os_error_text(err)); }

// One name inside one folder: no separator, not "." or "..".
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Copies one file through its temporary name; true when it stands whole
// under its final name. Only a regular file is opened for good: a pipe or a
// device standing in the event folder is passed over at once.
bool copy_one(int src_dir, int dst_dir, const char* name) {
    auto src = open_regular_file_at(src_dir, name);
    if (!src) return false;
    // The temporary name is ours: whatever stands under it (a leftover of a
    // crash, or a planted link) is removed by name first, and the new file
    // is created exclusively, never through a link.
    const std::string temp = fmt::format("{}.{}.part", name, ::getpid());
    return copy_file_atomic(src->fd.get(), dst_dir, name, temp, {.replace_temp = true}).has_value();
}

// "<name>.<pid>.part": the temporary name of a copy, and whose it was.
std::optional<pid_t> temp_copy_owner(std::string_view entry) {
    if (!entry.ends_with(".part")) return std::nullopt;
    entry.remove_suffix(5);
    const auto dot = entry.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view digits = entry.substr(dot + 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    pid_t pid = 0;
    for (char c : digits) pid = pid * 10 + (c - '0');
    return pid;
}

// Removes the temporary copies of copiers that are gone (a copy cut short
// by a crash), so the sync program never uploads a half file for good. A
// copy of a process still running is left alone; this process copies one
// file at a time, so none of its own is under way here.
void remove_stale_temp_copies(int dst_dir) {
    DIR* listing = ::fdopendir(::fcntl(dst_dir, F_DUPFD_CLOEXEC, 0));
    if (!listing) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(listing)) {
        auto owner = temp_copy_owner(e->d_name);
        if (!owner) continue;
        if (*owner != ::getpid() && (::kill(*owner, 0) == 0 || errno != ESRCH)) continue;
        struct stat st{};
        if (::fstatat(dst_dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        stale.emplace_back(e->d_name);
    }
    ::closedir(listing);
    for (const auto& name : stale) ::unlinkat(dst_dir, name.c_str(), 0);
}

}  // namespace

std::optional<std::string> check_drive_root(const fs::path& root) {
    if (!is_existing_folder(root)) return std::string(kRootMissing);
    if (!probe_writable(root)) return std::string(kRootReadOnly);
    return std::nullopt;
}

DrivePass copy_shared_events(const fs::path& drive_root, const fs::path& photo_root,
                             const std::vector<SharedEventDir>& events) {
    DrivePass pass;
    for (const auto& event : events) {
        if (!is_plain_name(event.dir)) continue;
        const fs::path target_folder = drive_root / kDriveSystemFolder / event.dir;

        // The event folder itself is never followed when it is a link: what
        // it points at (any folder of the computer) is not the event's.
        UniqueFd root_dir(::open(photo_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd src_dir(root_dir.get() < 0 ? -1
                                            : ::openat(root_dir.get(), event.dir.c_str(),
                                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        DIR* listing = src_dir.get() >= 0 ? ::fdopendir(::fcntl(src_dir.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
        if (!listing) {
            pass.error = folder_error(errno);
            ++pass.failed;
            continue;
        }
        std::error_code ec;
        fs::create_directories(target_folder, ec);
        UniqueFd dst_dir(ec ? -1 : ::open(target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dst_dir.get() < 0) {
            pass.error = folder_error(ec ? ec.value() : errno);
            ++pass.failed;
            ::closedir(listing);
            continue;
        }

        remove_stale_temp_copies(dst_dir.get());
        while (dirent* e = ::readdir(listing)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (name.size() >= 5 && name.ends_with(".part")) continue;
            // Regular files only (a link to one counts, as it always has);
            // sub-folders and links to folders are not copied.
            struct stat src{};
            if (::fstatat(src_dir.get(), e->d_name, &src, 0) != 0 || !S_ISREG(src.st_mode)) continue;
            struct stat dst{};
            if (::fstatat(dst_dir.get(), e->d_name, &dst, 0) == 0) {
                if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) continue;  // the file itself
                if (dst.st_size == src.st_size) continue;
            }
            if (copy_one(src_dir.get(), dst_dir.get(), e->d_name))
                ++pass.copied;
            else
                ++pass.failed;
        }
        ::closedir(listing);
    }
    return pass;
}

void set_drive_status(AppState& state, const std::string& root, std::uint64_t copied, std::uint64_t failed,
                      const std::optional<std::string>& error) {
    auto mem = state.state.lock();
    if (!mem) return;
    auto& d = (*mem)->drive;
    d.root = root;
    d.copied += copied;
    d.failed = failed;
    d.ready = !error;
    d.detail = error.value_or("");
}

void drive_copy_pass(AppState& state) {
    auto root_text = load_drive_root(state);
    if (!root_text || root_text->empty()) return;
    auto events = load_shared_event_dirs(state);
    if (!events) return;
    auto problem = check_drive_root(*root_text);
    if (events->empty() || problem) {
        set_drive_status(state, *root_text, 0, 0, problem);
        return;
    }
    auto pass = copy_shared_events(*root_text, state.photo_root, *events);
    set_drive_status(state, *root_text, pass.copied, pass.failed, pass.error);
}

void drive_copy_thread(std::shared_ptr<AppState> state) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        drive_copy_pass(*state);
    }
}

std::expected<void, std::string> set_event_drive(AppState& state, const std::optional<std::string>& event_id,
                                                 bool enabled) {
    if (enabled) {
        auto root = load_drive_root(state);
        if (!root) return std::unexpected(root.error());
        if (root->empty()) return std::unexpected(std::string(kNeedRoot));
    }
    return save_event_drive(state, event_id, enabled);
}

}  // namespace kestrova
