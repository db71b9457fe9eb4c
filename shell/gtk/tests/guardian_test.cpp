// The program's guardian, with small assistants in its place: which ends of
// the assistant start it again, what each new one is told, how the lock is
// held across the restarts, and what the program ends with. No display: the
// real program under page-process kills is gtk_restart_test.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "guardian.h"
#include "state/instance_lock.h"
#include "support/temp_dir.h"

using namespace kestrova;

namespace {

// What an assistant does, in its own process, told of `n` earlier ends.
using Body = std::function<void(std::size_t n, const gtk::AssistantStart& start)>;

// Ends the assistant by `sig`, without a core file.
[[noreturn]] void crash(int sig) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(99);
}

}  // namespace

TEST(Guardian, EndsBySignalsAreStartedAgainAndEverythingElseEndsTheProgram) {
    struct Case {
        const char* name;
        Body body;
        int status;  // the program's
        int runs;    // assistants started
    } cases[] = {
        {"two crashes, then an exit with its own status",
         [](std::size_t n, const gtk::AssistantStart&) {
             if (n < 2) crash(n == 0 ? SIGTRAP : SIGSEGV);
             std::_Exit(3);
         },
         3, 3},
        {"crashes without end: the one past the bound ends the program",
         [](std::size_t, const gtk::AssistantStart&) { crash(SIGTRAP); }, 128 + SIGTRAP, gtk::kRestartsPerMinute + 1},
        {"a crash once its stop has begun (the window closed)",
         [](std::size_t, const gtk::AssistantStart& start) {
             mark_instance_stopping(start.lock_fd);
             crash(SIGSEGV);
         },
         128 + SIGSEGV, 1},
        {"a stop signal from elsewhere before it handles signals",
         [](std::size_t, const gtk::AssistantStart&) { crash(SIGTERM); }, 128 + SIGTERM, 1},
        {"SIGTERM to the program is passed on, and the assistant stops with 0",
         [](std::size_t, const gtk::AssistantStart&) {
             static volatile sig_atomic_t stop = 0;
             ::signal(SIGTERM, [](int) { stop = 1; });
             ::kill(::getppid(), SIGTERM);
             while (!stop) ::pause();
             std::_Exit(0);
         },
         0, 1},
        {"SIGTERM passed on before the assistant handles it: the stop, with 0",
         [](std::size_t, const gtk::AssistantStart&) {
             ::kill(::getppid(), SIGTERM);
             for (;;) ::pause();
         },
         0, 1},
        {"a crash during the stop asked is not started again",
         [](std::size_t, const gtk::AssistantStart&) {
             static volatile sig_atomic_t stop = 0;
             ::signal(SIGTERM, [](int) { stop = 1; });
             ::kill(::getppid(), SIGTERM);
             while (!stop) ::pause();
             crash(SIGSEGV);
         },
         128 + SIGSEGV, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kestrova::testing::TempDir tmp;
        const auto data_dir = tmp / "data";
        // Each assistant writes a line: how many earlier ends it was told
        // of, and whether the lock was held for it and by no one else.
        const auto runs_file = tmp / "runs";
        const int status = gtk::run_guarded(data_dir, [&](const gtk::AssistantStart& start) {
            const bool held = start.lock_fd >= 0 && ::flock(start.lock_fd, LOCK_EX | LOCK_NB) == 0 &&
                              instance_state(data_dir) == InstanceState::Running;
            std::ofstream(runs_file, std::ios::app) << start.crashes.size() << (held ? " held" : " free") << "\n";
            k.body(start.crashes.size(), start);
            return 0;
        });
        std::vector<std::string> runs, want;
        std::ifstream in(runs_file);
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        for (int i = 0; i < k.runs; ++i) want.push_back(std::to_string(i) + " held");
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(runs, want) << "each run is told the earlier ends of the last minute, with the lock held for it";
        EXPECT_EQ(instance_state(data_dir), InstanceState::None) << "the lock outlived the program";
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
