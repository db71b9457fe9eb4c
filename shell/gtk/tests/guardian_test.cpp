// The program's guardian, with small assistants in its place: which ends of
// the assistant start it again, with or without its console, what each new
// one is told, how the lock is held across the restarts, and what the
// program ends with. No display: the real program under page-process kills
// and signals is gtk_restart_test.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guardian.h"
#include "state/instance_lock.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

// What an assistant does, in its own process: `n` assistants ran before it.
using Body = std::function<void(std::size_t n, const gtk::AssistantStart& start)>;

// Ends the assistant by `sig`, without a core file.
[[noreturn]] void crash(int sig) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(99);
}

// A process's state letter ('T' stopped, 'Z' ended and not yet waited for);
// 0 once it is gone.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Waits until `pid` is in `state`, or gone.
void wait_for_state(pid_t pid, char state) {
    for (char now; (now = state_of(pid)) != state && now != 0;) ::usleep(1000);
}

// A thread that blocks no signal, as the one WebKit's JavaScript engine
// starts in the program's first process: a signal the guardian waited for
// under its own thread's mask would go to it instead. It also ends the test
// process when a guardian never returns, after a bound no machine needs.
class OtherThread {
public:
    OtherThread()
        : thread_([this] {
              sigset_t none;
              sigemptyset(&none);
              ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, 120s, [&] { return done_; })) {
                  std::cerr << "the guardian did not end within 120 s: it missed its assistant's end\n";
                  std::_Exit(1);
              }
          }) {}
    ~OtherThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

TEST(Guardian, EndsBySignalsAreStartedAgainAndEverythingElseEndsTheProgram) {
    // The console's ends past which the next assistants run without it.
    constexpr std::size_t kept = gtk::kConsoleEndsPerMinute + 1;
    static_assert(gtk::kRestartsPerMinute + 1 > kept);
    struct Case {
        const char* name;
        Body body;
        int status;                 // the program's
        std::vector<std::string> runs;  // per assistant: the console's ends it was told, and whether it has its console
    } cases[] = {
        {"two crashes, then an exit with its own status",
         [](std::size_t n, const gtk::AssistantStart&) {
             if (n < 2) crash(n == 0 ? SIGTRAP : SIGSEGV);
             std::_Exit(3);
         },
         3, {"0 console", "1 console", "2 console"}},
        {"crashes without end: past the console's bound the assistant runs without it, and the end past the "
         "restarts' bound ends the program",
         [](std::size_t, const gtk::AssistantStart&) { crash(SIGTRAP); }, 128 + SIGTRAP,
         [&] {
             std::vector<std::string> runs;
             for (std::size_t i = 0; i < kept; ++i) runs.push_back(std::to_string(i) + " console");
             while (runs.size() < gtk::kRestartsPerMinute + 1) runs.push_back(std::to_string(kept) + " without");
             return runs;
         }()},
        {"an assistant that gave its console up: the next ones run without it, and their ends count to the bound",
         [](std::size_t n, const gtk::AssistantStart& start) {
             if (n == 0) start.say_console_given_up();
             crash(SIGSEGV);
         },
         128 + SIGSEGV,
         [] {
             std::vector<std::string> runs{"0 console"};
             while (runs.size() < gtk::kRestartsPerMinute + 1) runs.push_back("0 without");
             return runs;
         }()},
        {"a crash once its stop has begun (the window closed)",
         [](std::size_t, const gtk::AssistantStart& start) {
             mark_instance_stopping(start.lock_fd);
             crash(SIGSEGV);
         },
         128 + SIGSEGV, {"0 console"}},
        {"a stop signal from elsewhere before it handles signals",
         [](std::size_t, const gtk::AssistantStart&) { crash(SIGTERM); }, 128 + SIGTERM, {"0 console"}},
        {"SIGTERM to the program is passed on, and the assistant stops with 0",
         [](std::size_t, const gtk::AssistantStart&) {
             static volatile sig_atomic_t stop = 0;
             ::signal(SIGTERM, [](int) { stop = 1; });
             ::kill(::getppid(), SIGTERM);
             while (!stop) ::pause();
             std::_Exit(0);
         },
         0, {"0 console"}},
        {"SIGINT then SIGTERM passed on before the assistant handles either: the stop, with 0",
         [](std::size_t, const gtk::AssistantStart&) {
             sigset_t both, before;
             sigemptyset(&both);
             sigaddset(&both, SIGINT);
             sigaddset(&both, SIGTERM);
             ::sigprocmask(SIG_BLOCK, &both, &before);
             ::kill(::getppid(), SIGINT);
             ::kill(::getppid(), SIGTERM);
             // Both have reached it once SIGTERM has: SIGINT ends it.
             for (sigset_t pending; sigemptyset(&pending) == 0 && ::sigpending(&pending) == 0 &&
                                    !sigismember(&pending, SIGTERM);)
                 ::usleep(1000);
             ::sigprocmask(SIG_SETMASK, &before, nullptr);
             for (;;) ::pause();
         },
         0, {"0 console"}},
        {"a crash during the stop asked is not started again",
         [](std::size_t, const gtk::AssistantStart&) {
             static volatile sig_atomic_t stop = 0;
             ::signal(SIGTERM, [](int) { stop = 1; });
             ::kill(::getppid(), SIGTERM);
             while (!stop) ::pause();
             crash(SIGSEGV);
         },
         128 + SIGSEGV, {"0 console"}},
        {"the guardian stopped while its assistant ends, and continued after: it sees the end",
         [](std::size_t, const gtk::AssistantStart& start) {
             const pid_t guardian = ::getppid(), me = ::getpid();
             if (::fork() == 0) {
                 ::close(start.lock_fd);
                 wait_for_state(me, 'Z');
                 ::kill(guardian, SIGCONT);
                 std::_Exit(0);
             }
             ::kill(guardian, SIGSTOP);
             wait_for_state(guardian, 'T');
             std::_Exit(3);
         },
         3, {"0 console"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        OtherThread other;
        kestrova::testing::TempDir tmp;
        const auto data_dir = tmp / "data";
        // Each assistant writes a line: the console's ends it was told of,
        // whether it runs with its console, and whether the lock was held
        // for it and by no one else.
        const auto runs_file = tmp / "runs";
        const int status = gtk::run_guarded(data_dir, [&](const gtk::AssistantStart& start) {
            std::size_t before = 0;
            std::ifstream earlier(runs_file);
            for (std::string line; std::getline(earlier, line);) ++before;
            const bool held = start.lock_fd >= 0 && ::flock(start.lock_fd, LOCK_EX | LOCK_NB) == 0 &&
                              instance_state(data_dir) == InstanceState::Running;
            std::ofstream(runs_file, std::ios::app) << start.console_ends.size()
                                                    << (start.console_given_up ? " without" : " console")
                                                    << (held ? " held" : " free") << "\n";
            k.body(before, start);
            return 0;
        });
        std::vector<std::string> runs, want;
        std::ifstream in(runs_file);
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        for (const auto& r : k.runs) want.push_back(r + " held");
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(runs, want) << "each run is told the console's ends of the last minute, with the lock held for it";
        EXPECT_EQ(instance_state(data_dir), InstanceState::None) << "the lock outlived the program";
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
