#include "guardian.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "state/instance_lock.h"

namespace kestrova::gtk {

namespace {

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

}  // namespace

int run_guarded(const std::filesystem::path& data_dir, const std::function<int(const AssistantStart&)>& assistant) {
    using Clock = std::chrono::steady_clock;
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

    // The guardian takes its signals one by one from the queue; the assistant
    // gets the mask the program started with. A SIGCHLD ignored by whoever
    // started the program would leave no status to wait for.
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t watched, before;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (int s : kStopSignals) sigaddset(&watched, s);
    sigprocmask(SIG_BLOCK, &watched, &before);
    struct RestoreMask {
        const sigset_t& mask;
        ~RestoreMask() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};

    AssistantStart start;
    start.lock_fd = lock.get();
    bool stop_asked = false;
    for (;;) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child < 0) {
            std::fprintf(stderr, "Kestrova Assistant tidak dapat dimulai: %s\n", os_error_text(errno).c_str());
            return 1;
        }
        if (child == 0) {
            ::setpgid(0, 0);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            std::fflush(nullptr);
            std::_Exit(assistant(start));
        }
        ::setpgid(child, child);  // also here: a signal passed on at once finds it in its group

        int status = 0;
        int passed_on = 0;  // the stop signal given to this assistant
        for (;;) {
            siginfo_t info{};
            const int sig = sigwaitinfo(&watched, &info);
            if (sig < 0) continue;  // EINTR
            if (sig != SIGCHLD) {
                // A stop: the assistant stops as it would on its own.
                stop_asked = true;
                passed_on = sig;
                ::kill(child, sig);
                continue;
            }
            pid_t r;
            do r = ::waitpid(child, &status, WNOHANG);
            while (r < 0 && errno == EINTR);
            if (r == child) break;
            if (r < 0) return 1;  // no child to wait for: nothing left to watch
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);

        const int by = WTERMSIG(status);
        if (stop_asked || is_stop_signal(by) || (lock && instance_marked_stopping(lock.get()))) {
            // The stop signal passed on, before the assistant handled
            // signals, is the stop itself.
            if (by == passed_on) return 0;
            std::fprintf(stderr, "Kestrova Assistant berakhir oleh sinyal %s saat berhenti.\n",
                         signal_name(by).c_str());
            return 128 + by;
        }
        const auto now = Clock::now();
        std::erase_if(start.crashes, [&](Clock::time_point t) { return now - t >= std::chrono::minutes(1); });
        start.crashes.push_back(now);
        if (static_cast<int>(start.crashes.size()) > kRestartsPerMinute) {
            std::fprintf(stderr,
                         "Kestrova Assistant berakhir oleh sinyal %s untuk ke-%zu kalinya dalam satu menit; tidak "
                         "dimulai lagi.\n",
                         signal_name(by).c_str(), start.crashes.size());
            return 128 + by;
        }
        std::fprintf(stderr, "Kestrova Assistant berakhir oleh sinyal %s; dimulai lagi.\n", signal_name(by).c_str());
        std::fflush(stderr);
        // A stop asked while none runs ends the program here.
        const timespec now_only{};
        siginfo_t info{};
        sigset_t stops;
        sigemptyset(&stops);
        for (int s : kStopSignals) sigaddset(&stops, s);
        if (sigtimedwait(&stops, &info, &now_only) > 0) return 0;
    }
}

}  // namespace kestrova::gtk
