// Running a helper program: its outputs are read to their ends together, its
// input is empty, one still running at the deadline is killed, even after
// it closed its outputs, and it inherits no descriptor but its three.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "base/process.h"
#include "support/bounds.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

}  // namespace

TEST(RunProgram, BothOutputsAreDrainedAndTheExitStatusKept) {
    Deadline deadline(20, "running a program that writes a lot");
    // A megabyte on each output: more than a pipe holds, so a reader that
    // waited on one of them alone would stall the program.
    auto ran = run_program(shell("head -c 1000000 /dev/zero; head -c 1000001 /dev/zero >&2; "
                                 "head -c 1000 /dev/zero; exit 3"),
                           10s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out.size(), 1001000u);
    EXPECT_EQ(ran->err.size(), 1000001u);
    ASSERT_TRUE(WIFEXITED(ran->status));
    EXPECT_EQ(WEXITSTATUS(ran->status), 3);
    EXPECT_FALSE(ran->exited_zero());

    // The input is empty: a program reading it ends at once.
    auto cat = run_program(shell("cat; echo done"), 10s);
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->out, "done\n");
    EXPECT_TRUE(cat->exited_zero());

    // A given environment replaces this process's.
    const std::vector<std::string> env{"KV_PROBE=given"};
    auto probe = run_program(shell("echo \"$KV_PROBE\" \"${HOME:-none}\""), 10s, &env);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->out, "given none\n");
}

TEST(RunProgram, TheDeadlineKillsAProgramStillRunning) {
    Deadline deadline(20, "a program past its time limit");
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    } cases[] = {
        {"sleeping with its outputs open", {"/bin/sleep", "30"}},
        {"sleeping after closing its outputs", shell("exec >&- 2>&-; exec /bin/sleep 30")},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto ran = run_program(c.argv, 300ms);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(ran) << c.what;
        EXPECT_EQ(ran.error().kind, ProgramError::Kind::TimedOut) << c.what;
        EXPECT_GE(took, 300ms) << c.what;
        EXPECT_LT(took, 5s) << c.what;
    }
}

TEST(RunProgram, AProgramThatCannotStartSaysWhy) {
    struct Case {
        std::vector<std::string> argv;
        int err;
    } cases[] = {
        {{"/nonexistent/tool"}, ENOENT},
        {{"/dev/null"}, EACCES},
        {{}, EINVAL},
    };
    for (const auto& c : cases) {
        auto ran = run_program(c.argv, 1s);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, ProgramError::Kind::Start);
        EXPECT_EQ(ran.error().err, c.err);
    }
}

TEST(RunProgram, TheProgramInheritsNoDescriptorButItsThree) {
    // Held open without close-on-exec, as a library or a careless open would
    // leave them: a listening socket (a tool that kept it would hold the port
    // after this process ends) and a file, one of them far above the rest.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(listener);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    UniqueFd file(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(file);
    UniqueFd high(::fcntl(file.get(), F_DUPFD, 200));
    ASSERT_TRUE(high);

    // The shell lists its own descriptors (ls has one more, for the listing).
    auto ran = run_program(shell("ls /proc/$$/fd"), 10s);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->exited_zero()) << ran->err;
    EXPECT_EQ(ran->out, "0\n1\n2\n");
}
