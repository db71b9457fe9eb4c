#pragma once
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova {

// The operating system's text for an errno value (no trailing period), e.g.
// "Permission denied (os error 13)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// An owned file descriptor, closed when the guard goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now and answers close's own failure (0, or errno's value): after
    // writing a file, a write that failed late shows only here.
    int close();

private:
    int fd_ = -1;
};

// Marks a descriptor close-on-exec, for the ones a library opens without it
// (Boost.Asio's sockets and acceptors): a program we start keeps none of them.
void set_cloexec(int fd);

inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// Why a file that a user or a stored row names could not be read.
struct FileError {
    enum class Kind {
        Open,        // opening or examining it failed (`err`; ENOENT when nothing is there)
        NotRegular,  // a folder, pipe, device or socket (`err` is EISDIR for a folder, else 0)
        TooLarge,    // more bytes than the caller's `limit`
        Read,        // reading failed (`err`)
    };
    Kind kind = Kind::Open;
    int err = 0;
    std::uint64_t limit = 0;

    bool not_found() const { return kind == Kind::Open && err == ENOENT; }
    // The system's text for Open and Read and for a folder ("Is a directory
    // (os error 21)"), "bukan file biasa" for any other kind of file, and
    // "Ukuran file melebihi 48 MiB" (the limit in MiB, KiB or bytes) when too large.
    std::string text() const;
};

// A regular file opened for reading, with its size when it was opened.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens what a user or a stored row names, never waiting on it: the open
// does not block (a pipe without a writer, a terminal or a device would block
// a plain one) and only a regular file is kept; one whose size is above
// `max_bytes` is refused before any byte is read. The descriptor is blocking
// again once the file is known to be regular, and is closed on exec.
std::expected<OpenedFile, FileError> open_regular_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes = kNoSizeLimit);
// The same for `name` inside the folder open as `dir_fd` (AT_FDCWD: as
// open_regular_file). A link is followed, as a plain open would.
std::expected<OpenedFile, FileError> open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                          std::uint64_t max_bytes = kNoSizeLimit);

// Appends the rest of an opened file to `out`, which holds what was read of
// it so far (nothing, or its head from read_some): room for the size it had
// when opened is made at once, without filling it first, and a file that has
// grown since is read on to its end, refused as TooLarge once `out` would
// pass `max_bytes`.
std::expected<void, FileError> read_rest(OpenedFile& file, std::string& out, std::uint64_t max_bytes = kNoSizeLimit);

// Appends at most `n` bytes from the current offset (fewer only at the end of
// the file) to `out`.
std::expected<void, FileError> read_some(OpenedFile& file, std::string& out, std::size_t n);

// A whole regular file of at most `max_bytes` (open_regular_file, then read_rest).
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = kNoSizeLimit);

// The first `n` bytes of a regular file (all of it when shorter), for a look
// at its header before anything else is read.
std::expected<std::string, FileError> read_file_head(const std::filesystem::path& path, std::size_t n);

// Writes the whole content to a temporary file beside the target (the given
// suffix, made unique per process and call) and renames it into place. The
// temporary file is created afresh and never through a symbolic link: a name
// that is taken (a leftover, or a link planted there) is left alone and
// another name is tried. A reader never sees a half-written target.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                                   std::string_view temp_suffix = ".part");

// How copy_file_atomic treats its temporary file.
struct AtomicCopyOptions {
    unsigned mode = 0666;  // the new file's permissions (before the umask)
    // On disk before it takes the target's name (for a copy that is about to
    // become the only one).
    bool sync = false;
    // Whatever stands under the temporary name (a leftover of a crash, or a
    // planted link) is removed by name first; otherwise such a name fails
    // with EEXIST.
    bool replace_temp = false;
};

// Copies the rest of `from_fd` (from its current offset to its end) into a
// temporary file `temp` and renames it to `target`, both inside the folder
// open as `dir_fd` (AT_FDCWD for paths as they are). The temporary file is
// created exclusively and never through a symbolic link; the bytes move in
// the kernel where it can (copy_file_range), else by reading and writing.
// On failure the temporary file is removed and errno's value answered.
std::expected<void, int> copy_file_atomic(int from_fd, int dir_fd, const std::filesystem::path& target,
                                          const std::filesystem::path& temp, const AtomicCopyOptions& options = {});

// Reads a whole regular file (read_regular_file without a limit): a pipe, a
// device or a folder answers at once with FileError's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes every byte to `fd`, going on after interruptions. False when a
// write fails (errno's value in `err`, when given) or writes nothing (EIO).
bool write_all(int fd, std::string_view bytes, int* err = nullptr);

// Whether `path` lies inside `root`, compared folder by folder (a sibling
// whose name merely begins with the root's name is outside).
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kestrova
