#include "guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>

#include "base/files.h"
#include "state/instance_lock.h"

namespace kestrova::gtk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool is_stop_signal(int sig) {
    for (int s : kStopSignals)
        if (s == sig) return true;
    return false;
}

// "SIGTRAP (5)".
std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return (abbrev ? "SIG" + std::string(abbrev) : std::string("sinyal")) + " (" + std::to_string(sig) + ")";
}

// The write end of the guardian's self-pipe, where the stop signals' handler
// puts each signal's number; -1 while no guardian runs, when a stop ends the
// program at once.
std::atomic<int> g_stop_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int sig) {
    const int fd = g_stop_pipe.load(std::memory_order_relaxed);
    if (fd < 0) ::_exit(0);
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!::write(fd, &number, 1);
    errno = saved;
}

// The stop signals' handler for the whole process (every thread), and the
// actions it replaced. Each is asked again by no system call it cuts short.
// Sets on_stop_signal for every stop signal, each holding the others back
// while it runs; `before` (when given) receives the actions it replaced.
void set_stop_handlers(struct sigaction (*before)[std::size(kStopSignals)] = nullptr) {
    struct sigaction act{};
    act.sa_handler = on_stop_signal;
    sigemptyset(&act.sa_mask);
    for (int s : kStopSignals) sigaddset(&act.sa_mask, s);
    act.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &act, before ? &(*before)[i] : nullptr);
}

struct StopHandlers {
    struct sigaction before[std::size(kStopSignals)]{};
    StopHandlers() { set_stop_handlers(&before); }
    ~StopHandlers() {
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &before[i], nullptr);
    }
    StopHandlers(const StopHandlers&) = delete;
    StopHandlers& operator=(const StopHandlers&) = delete;
};

struct Pipe {
    UniqueFd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Empties a non-blocking pipe; calls `each` with every byte read.
template <class F>
void drain(int fd, F&& each) {
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) each(buf[i]);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// The guardian's answer while the assistant `child` runs: its wait status
// once it has ended. Every stop signal that comes meanwhile is passed on to
// it (and noted in `passed_on`). The wait is on the process itself, its
// pidfd, and a wait for its status follows every wake: an end is never
// missed, whatever became of a signal (the guardian stopped and continued,
// a signal taken by another thread). Without pidfds (an old kernel) the
// status is asked for every 100 ms.
std::optional<int> watch(pid_t child, int stop_pipe, sigset_t& passed_on, bool& stop_asked) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    for (;;) {
        pollfd fds[2] = {{stop_pipe, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        (void)::poll(fds, pidfd ? 2 : 1, pidfd ? -1 : 100);
        drain(stop_pipe, [&](int sig) {
            // A stop: the assistant stops as it would on its own.
            stop_asked = true;
            sigaddset(&passed_on, sig);
            ::kill(child, sig);
        });
        int status = 0;
        pid_t r;
        do r = ::waitpid(child, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == child) return status;
        if (r < 0) return std::nullopt;  // no child to wait for: nothing left to watch
    }
}

// Drops the times older than a minute before `now`, then adds `now`; answers
// how many are left.
std::size_t count_in_minute(std::vector<Clock::time_point>& times, Clock::time_point now) {
    std::erase_if(times, [&](Clock::time_point t) { return now - t >= std::chrono::minutes(1); });
    times.push_back(now);
    return times.size();
}

}  // namespace

void AssistantStart::say_console_given_up() const {
    if (console_report_fd < 0) return;
    const char given_up = 'g';
    (void)!::write(console_report_fd, &given_up, 1);
}

void take_stop_signals() { set_stop_handlers(); }

int run_guarded(const std::filesystem::path& data_dir, const std::function<int(const AssistantStart&)>& assistant) {
    UniqueFd lock;
    if (!data_dir.empty()) {
        // A folder that cannot be made is named by the assistant's own start.
        std::error_code ec;
        std::filesystem::create_directories(data_dir, ec);
        lock = hold_instance_lock(data_dir);
        // The holder clears an earlier stop's mark: an assistant that ends
        // before its state has opened is not read as stopping.
        if (lock) mark_instance_running(lock.get());
    }
    auto stops = make_pipe();
    auto console_reports = make_pipe();
    for (const auto* made : {&stops, &console_reports}) {
        if (*made) continue;
        std::fprintf(stderr, "Kestrova Assistant tidak dapat dimulai: %s\n", made->error().c_str());
        return 1;
    }

    // The stop signals come through the self-pipe, whichever thread takes
    // them, and are not held back in this one (a program started with them
    // blocked still stops). The assistant gets the mask the program started
    // with. A SIGCHLD ignored by whoever started the program would leave no
    // status to wait for.
    sigset_t stop_set, started_with;
    sigemptyset(&stop_set);
    for (int s : kStopSignals) sigaddset(&stop_set, s);
    ::pthread_sigmask(SIG_UNBLOCK, &stop_set, &started_with);
    struct sigaction child_default{}, child_before{};
    child_default.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &child_default, &child_before);
    g_stop_pipe.store(stops->write.get());
    struct Restore {
        const sigset_t& mask;
        const struct sigaction& child;
        ~Restore() {
            g_stop_pipe.store(-1);
            ::sigaction(SIGCHLD, &child, nullptr);
            ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        }
    } restore{started_with, child_before};
    StopHandlers handlers;  // let go before the pipe is

    const pid_t guardian = ::getpid();
    AssistantStart start;
    start.lock_fd = lock.get();
    start.console_report_fd = console_reports->write.get();
    std::vector<Clock::time_point> ends;  // of every assistant, within the last minute
    bool stop_asked = false;
    for (;;) {
        // A stop asked while none runs (before the first, or during a
        // restart) ends the program here.
        drain(stops->read.get(), [&](int) { stop_asked = true; });
        if (stop_asked) return 0;

        std::fflush(nullptr);
        // Held in this thread across the fork: the child resets their actions
        // before any reaches it.
        sigset_t before_fork;
        ::pthread_sigmask(SIG_BLOCK, &stop_set, &before_fork);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            for (int s : kStopSignals) ::signal(s, SIG_DFL);
            stops->read.reset();
            stops->write.reset();
            console_reports->read.reset();
            ::pthread_sigmask(SIG_SETMASK, &started_with, nullptr);
            // No assistant outlives its guardian unguarded: one whose
            // guardian is killed stops as on SIGTERM, so no copy goes on that
            // a stop cannot reach and the next start would be refused by.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != guardian) ::raise(SIGTERM);
            std::fflush(nullptr);
            std::_Exit(assistant(start));
        }
        const int fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &before_fork, nullptr);
        if (child < 0) {
            std::fprintf(stderr, "Kestrova Assistant tidak dapat dimulai: %s\n", os_error_text(fork_error).c_str());
            return 1;
        }
        ::setpgid(child, child);  // also here: a signal passed on at once finds it in its group

        sigset_t passed_on;  // the stop signals given to this assistant
        sigemptyset(&passed_on);
        const auto status = watch(child, stops->read.get(), passed_on, stop_asked);
        if (!status) return 1;
        if (WIFEXITED(*status)) return WEXITSTATUS(*status);

        bool gave_up = false;
        drain(console_reports->read.get(), [&](int) { gave_up = true; });
        const bool had_console = !start.console_given_up && !gave_up;
        if (gave_up) start.console_given_up = true;

        const int by = WTERMSIG(*status);
        if (stop_asked || is_stop_signal(by) || (lock && instance_marked_stopping(lock.get()))) {
            // A stop signal passed on, before the assistant handled signals,
            // is the stop itself.
            if (sigismember(&passed_on, by) == 1) return 0;
            std::fprintf(stderr, "Kestrova Assistant berakhir oleh sinyal %s saat berhenti.\n",
                         signal_name(by).c_str());
            return 128 + by;
        }
        const auto now = Clock::now();
        const std::size_t in_minute = count_in_minute(ends, now);
        if (!had_console && static_cast<int>(in_minute) > kRestartsPerMinute) {
            std::fprintf(stderr,
                         "Kestrova Assistant berakhir oleh sinyal %s untuk ke-%zu kalinya dalam satu menit; tidak "
                         "dimulai lagi.\n",
                         signal_name(by).c_str(), in_minute);
            return 128 + by;
        }
        if (had_console && static_cast<int>(count_in_minute(start.console_ends, now)) > kConsoleEndsPerMinute) {
            start.console_given_up = true;
            std::fprintf(stderr,
                         "Kestrova Assistant berakhir oleh sinyal %s bersama konsolnya untuk ke-%zu kalinya dalam "
                         "satu menit; dimulai lagi tanpa konsol.\n",
                         signal_name(by).c_str(), start.console_ends.size());
        } else {
            std::fprintf(stderr, "Kestrova Assistant berakhir oleh sinyal %s; dimulai lagi%s.\n",
                         signal_name(by).c_str(), start.console_given_up ? " tanpa konsol" : "");
        }
        std::fflush(stderr);
    }
}

}  // namespace kestrova::gtk
