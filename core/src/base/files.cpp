/*
 * Low-level POSIX file helpers: descriptor ownership, error text, bounded reads of regular files,
 * atomic writes and copies, and a lexical path containment test. Reads go through
 * open_regular_file_at, which checks the file's type and size on the open descriptor before any
 * byte is read. read_rest and read_some then append through read_full, which retries on EINTR.
 * write_file_atomic and copy_file_atomic both create a temporary exclusively, fill it, then rename
 * it over the target, and remove the temporary on failure, so the target holds either its old
 * content or the whole new one. Read errors travel as FileError; write errors travel as text or as
 * errno.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace kestrova {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
    // Only the system and generic categories carry errno values, so only those get the errno form;
    // any other category uses its own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Unlike reset, this reports a failed close as its errno, and 0 when the descriptor closed or none
// was held. The object is empty afterwards either way.
int UniqueFd::close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

namespace {

// Picks the largest unit that divides exactly: 3145728 gives "3 MiB", 2048 gives "2 KiB", and 1536
// gives "1536 byte".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} byte", bytes);
}

FileError file_error(FileError::Kind kind, int err) { return FileError{kind, err, 0}; }

// Reads into `dst` until `n` bytes or the end of the file: the count read, or -1 with errno set.
ssize_t read_full(int fd, char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, dst + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // An end of file before `n` bytes is not an error: the short count is answered.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Appends up to `n` bytes to `out` without filling the room first.
std::expected<std::size_t, FileError> append_read(int fd, std::string& out, std::size_t n) {
    const std::size_t before = out.size();
    int err = 0;
    ssize_t got = 0;
    // The callback's return value becomes the string's final size. A short read therefore keeps
    // only the bytes that arrived, and a failure restores the size the string had before.
    out.resize_and_overwrite(before + n, [&](char* p, std::size_t) {
        got = read_full(fd, p + before, n);
        if (got < 0) {
            err = errno;
            return before;
        }
        return before + static_cast<std::size_t>(got);
    });
    if (got < 0) return std::unexpected(file_error(FileError::Kind::Read, err));
    return static_cast<std::size_t>(got);
}

}  // namespace

std::string FileError::text() const {
    switch (kind) {
        // A directory shows the OS text for EISDIR; any other non-regular type gets a fixed
        // phrase.
        case Kind::NotRegular: return err == EISDIR ? os_error_text(EISDIR) : std::string("bukan file biasa");
        case Kind::TooLarge: return "Ukuran file melebihi " + size_text(limit);
        case Kind::Open:
        case Kind::Read: break;
    }
    return os_error_text(err);
}

std::expected<OpenedFile, FileError> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return open_regular_file_at(AT_FDCWD, path, max_bytes);
}

std::expected<OpenedFile, FileError> open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                          std::uint64_t max_bytes) {
    // O_NONBLOCK keeps the open of a FIFO or device from blocking before the type check below
    // rejects it. The flag is cleared again once the file is known to be regular.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(file_error(FileError::Kind::Open, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error(FileError::Kind::Open, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(file_error(FileError::Kind::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0));
    // A negative st_size counts as 0. Growth after this point is bounded by read_rest, not here.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (size > max_bytes) return std::unexpected(FileError{FileError::Kind::TooLarge, 0, max_bytes});
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(file_error(FileError::Kind::Open, errno));
    return OpenedFile{std::move(fd), size};
}

std::expected<void, FileError> read_rest(OpenedFile& file, std::string& out, std::uint64_t max_bytes) {
    // What the file held when it was opened, in one piece; then whatever it
    // grew by, in small steps, so that a file growing without end costs no
    // more than the limit.
    const std::uint64_t expected = std::min(file.size, max_bytes);
    // If the file held 10 bytes at open and `out` already has 4, one read takes the remaining 6.
    if (expected > out.size()) {
        const auto want = static_cast<std::size_t>(expected - out.size());
        auto got = append_read(file.fd.get(), out, want);
        if (!got) return std::unexpected(got.error());
        if (*got < want) return {};  // the file shrank: its end came first
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read_full(file.fd.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(file_error(FileError::Kind::Read, errno));
        if (n == 0) return {};
        // With max_bytes 100, 90 bytes held and a further chunk of 20, the read fails as TooLarge
        // rather than appending.
        if (out.size() + static_cast<std::uint64_t>(n) > max_bytes)
            return std::unexpected(FileError{FileError::Kind::TooLarge, 0, max_bytes});
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<void, FileError> read_some(OpenedFile& file, std::string& out, std::size_t n) {
    auto got = append_read(file.fd.get(), out, n);
    if (!got) return std::unexpected(got.error());
    return {};
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) return std::unexpected(file.error());
    std::string out;
    if (auto r = read_rest(*file, out, max_bytes); !r) return std::unexpected(r.error());
    return out;
}

std::expected<std::string, FileError> read_file_head(const std::filesystem::path& path, std::size_t n) {
    auto file = open_regular_file(path);
    if (!file) return std::unexpected(file.error());
    std::string out;
    // Reads at most the smaller of `n` and the size at open, in one read_some call.
    if (auto r = read_some(*file, out, static_cast<std::size_t>(std::min<std::uint64_t>(n, file->size))); !r)
        return std::unexpected(r.error());
    return out;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                                   std::string_view temp_suffix) {
    // The counter is shared by all calls and threads, and the pid separates processes. A target
    // "a.json" with suffix ".tmp" gets temporaries such as "a.json.1234-0.tmp".
    static std::atomic<unsigned> counter{0};
    // Two writers of one target never share a temporary name: each name is
    // created exclusively, and one already there is passed over.
    constexpr int kAttempts = 100;
    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kAttempts && !fd; ++attempt) {
        temp = target;
        temp += fmt::format(".{}-{}{}", getpid(), counter.fetch_add(1), temp_suffix);
        // O_EXCL fails with EEXIST on a name that is already taken, which moves the loop on to the
        // next counter value. O_NOFOLLOW refuses a symbolic link placed at that name. The mode is
        // reduced by the umask.
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    if (!fd) return std::unexpected(os_error_text(EEXIST));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(err));
    };
    if (int err = 0; !write_all(fd.get(), content, &err)) return fail(err);
    // A failed close fails the whole write. The rename comes only after the close, so the target
    // never names a partly written file.
    if (int err = fd.close(); err != 0) return fail(err);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

namespace {

// Copies the rest of `from` into `to`: in the kernel where it can, else by
// reading and writing. Answers 0 or the errno of the failure.
int copy_bytes(int from, int to) {
    bool kernel = true;
    for (;;) {
        if (kernel) {
            // Copies up to 1 GiB per call and loops until the kernel reports 0 bytes, which is the
            // end of the source.
            ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // With null offset pointers the kernel advances both files' offsets, so the
            // read-and-write fallback resumes exactly where the kernel copy stopped.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
                // Not between these two files: go on from the current offsets.
                kernel = false;
                continue;
            }
            return errno;
        }
        char buf[1 << 16];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (int err = 0; !write_all(to, std::string_view(buf, static_cast<std::size_t>(n)), &err)) return err;
    }
}

}  // namespace

std::expected<void, int> copy_file_atomic(int from_fd, int dir_fd, const std::filesystem::path& target,
                                          const std::filesystem::path& temp, const AtomicCopyOptions& options) {
    // Removes a temporary left behind by an earlier attempt; otherwise O_EXCL would refuse the
    // name.
    if (options.replace_temp) ::unlinkat(dir_fd, temp.c_str(), 0);
    UniqueFd out(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(options.mode)));
    if (!out) return std::unexpected(errno);
    int err = copy_bytes(from_fd, out.get());
    // Syncing before the rename puts the bytes on disk before the target name points at them.
    if (err == 0 && options.sync && ::fsync(out.get()) != 0) err = errno;
    // A close error is kept only when nothing earlier failed, so the first error is the one
    // reported.
    if (int closed = out.close(); err == 0) err = closed;
    if (err == 0 && ::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return std::unexpected(err);
    }
    return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path);
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
}

// Compares whole components after lexical normalisation only; symbolic links are not resolved.
// "/a/b/c" is under "/a/b" but "/a/bc" is not. "/a/b/../c" normalises to "/a/c" and is not under
// "/a/b". A path equal to the root counts as under it.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.lexically_normal();
    auto r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

// Short writes loop until every byte is out. A write that returns 0 is reported as EIO, so a false
// result always comes with a nonzero error when `err` is given.
bool write_all(int fd, std::string_view bytes, int* err) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (err) *err = n < 0 ? errno : EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace kestrova
