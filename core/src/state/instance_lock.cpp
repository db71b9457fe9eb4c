#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"

namespace kestrova {

InstanceState instance_state(const std::filesystem::path& data_dir) {
    UniqueFd fd(::open((data_dir / kInstanceLockFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return InstanceState::None;
    // Closing the descriptor on return releases the lock when it was taken.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return InstanceState::None;
    char buf[16];
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == kStoppingMark ? InstanceState::Stopping
                                                                                         : InstanceState::Running;
}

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
        if (!waiting && on_wait) on_wait();
        waiting = true;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace kestrova
