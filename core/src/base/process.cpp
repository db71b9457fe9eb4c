#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

extern char** environ;

namespace kestrova {

bool ProgramOutput::exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fd[0]), UniqueFd(fd[1])};
}

// Spawns the child with its outputs on the pipes' write ends: its pid, or errno's value.
std::expected<pid_t, int> spawn(const std::vector<std::string>& args, const std::vector<std::string>* env, int out,
                                int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Nothing else goes with it, whatever this process or a library opened
    // without close-on-exec: a tool that kept the console's listening socket
    // would hold its port after we end. close_range, or /proc/self/fd where
    // the kernel has none.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args.front().c_str(), &actions, &attr, argv.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

}  // namespace

std::expected<ProgramOutput, ProgramError> run_program(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds limit,
                                                       const std::vector<std::string>* env) {
    auto start_error = [](int err) { return std::unexpected(ProgramError{ProgramError::Kind::Start, err}); };
    if (argv.empty()) return start_error(EINVAL);
    // A program that is not there or cannot be run fails here with the
    // system's reason, before anything is started.
    if (::access(argv.front().c_str(), X_OK) != 0) return start_error(errno);

    auto out = make_pipe();
    if (!out) return start_error(out.error());
    auto err = make_pipe();
    if (!err) return start_error(err.error());
    auto pid = spawn(argv, env, out->write.get(), err->write.get());
    if (!pid) return start_error(pid.error());
    out->write.reset();
    err->write.reset();

    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0) {
        // Rounded up: a limit cut to whole milliseconds would end the wait
        // up to one early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            timed_out = true;  // cannot wait any more: end the child like a late one
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[16384];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // A program may close its outputs and still run: the limit holds for its end too.
    while (!timed_out) {
        pid_t w = ::waitpid(*pid, &result.status, WNOHANG);
        if (w == *pid || (w < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    if (timed_out) {
        ::kill(*pid, SIGKILL);
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(ProgramError{ProgramError::Kind::TimedOut, 0});
    }
    return result;
}

}  // namespace kestrova
