/*
 * Single-instance control through an flock lock on a file in the data folder, plus the file's
 * content: empty while the holder runs, kStoppingMark once it has begun to stop. Probes open a
 * descriptor of their own and try a non-blocking exclusive lock; locks on separate opens conflict
 * even within one process, so the holder is always seen. The waiting functions poll instance_state
 * at `poll` intervals until the holder is gone, running, or answers.
 */
#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/files.h"

namespace kestrova {

UniqueFd hold_instance_lock(const std::filesystem::path& data_dir) {
    // O_CREAT makes the file when missing (mode 0666 less the umask), but the open fails when
    // data_dir itself does not exist.
    UniqueFd fd(::open((data_dir / kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // On a refused lock the reset closes the descriptor, so an empty UniqueFd means "not held".
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
    return fd;
}

bool instance_marked_stopping(int lock_fd) {
    char buf[16];
    // Reads at most 16 bytes from the start; only a file that is exactly the 9-byte mark compares
    // equal, so a partial or longer content reads as not stopping.
    const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == kStoppingMark;
}

InstanceState instance_state(const std::filesystem::path& data_dir) {
    UniqueFd fd(::open((data_dir / kInstanceLockFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return InstanceState::None;
    // Closing the descriptor on return releases the lock when it was taken.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return InstanceState::None;
    return instance_marked_stopping(fd.get()) ? InstanceState::Stopping : InstanceState::Running;
}

// Emptying the file removes an earlier stop's mark; the result is ignored.
void mark_instance_running(int lock_fd) { (void)::ftruncate(lock_fd, 0); }

void mark_instance_stopping(int lock_fd) {
    // One small write at the start of an empty file: a reader sees all of it
    // or nothing.
    (void)::pwrite(lock_fd, kStoppingMark.data(), kStoppingMark.size(), 0);
}

InstanceState wait_while_instance_stops(const std::filesystem::path& data_dir, const std::function<void()>& on_wait,
                                        std::chrono::milliseconds poll) {
    bool waiting = false;
    for (;;) {
        const InstanceState found = instance_state(data_dir);
        if (found != InstanceState::Stopping) return found;
        // on_wait fires only at the first Stopping seen, however many polls follow.
        if (!waiting && on_wait) on_wait();
        waiting = true;
        std::this_thread::sleep_for(poll);
    }
}

bool running_instance_took_the_start(const std::filesystem::path& data_dir, const std::function<void()>& on_wait,
                                     const std::function<bool()>& ask_to_show, std::chrono::milliseconds poll,
                                     std::chrono::milliseconds give_up) {
    bool said = false;
    const auto say_once = [&] {
        if (!said && on_wait) on_wait();
        said = true;
    };
    // Set at the first refused request and never reset, so time spent in later stop waits counts
    // too: with the defaults, a holder that never takes the request ends the start about 10 s
    // after the first refusal.
    std::optional<std::chrono::steady_clock::time_point> unanswered_since;
    for (;;) {
        // say_once makes the message show at most once across all the waits of this loop.
        if (wait_while_instance_stops(data_dir, say_once, poll) == InstanceState::None) return false;
        if (ask_to_show()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (!unanswered_since) unanswered_since = now;
        if (now - *unanswered_since >= give_up) return true;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace kestrova
