/*
 * Runs a private cupsd from a temporary folder and drives it through the CUPS command-line tools.
 * start makes the folder and calls launch, which lays out directories, filters and configuration,
 * forks the scheduler and polls its port until it answers, then sets CUPS_SERVER for the process.
 * The port of a successful launch is kept in port_, so stop or kill followed by start_again brings
 * the scheduler back on the same address and in the same folder. Queue and job helpers go through
 * tool, which wraps run_process, a fork and exec with a time limit that collects both outputs.
 * shared_cupsd holds one instance for the whole process.
 */
#include "support/cupsd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrova::testing {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives the empty string; add_queue relies on that to report a
// missing test PPD.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent folders are created first, and the mode is set after writing, so it does not depend on
// the process umask.
void write_all(const fs::path& path, const std::string& content, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, perms);
}

// Searching resumes after the inserted text, so a replacement that contains `from` is not expanded
// again: replacing "@" with "@@" in "a@b" gives "a@@b" and stops.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A port that was free a moment ago on 127.0.0.1.
int free_port() {
    // Binding to port 0 lets the kernel choose a port, which is read back with getsockname before
    // the socket is closed; another process can take it before cupsd binds.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The test filters, the failing backend and the PPD template are read from this folder of the
// source tree.
fs::path data_dir() { return fs::path(KESTROVA_SOURCE_DIR) / "core" / "tests" / "support" / "cups"; }

}  // namespace

// If a pipe cannot be made, the result has exit_code -1 and empty outputs; a failed fork gives -1
// with the error text in err.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) {
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    // The argument array is built before fork, so the child only calls open, dup2, execv and
    // _exit.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        // The dup2 copies on 0, 1 and 2 do not carry close-on-exec, while the original pipe ends
        // close at exec; a failed exec shows as exit code 127.
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = std::strerror(errno);
        return result;
    }
    // The limit covers the whole run, not each poll: each round waits only for the time left, and
    // when none is left the child is killed and reading stops.
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        // A signal that interrupts poll leads to a retry with a recomputed wait; any other poll
        // error stops reading, and the child is still reaped below.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read as well, so the end of a pipe shows up as a zero-byte
            // read, which closes that descriptor and counts it off.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // The wait is retried on EINTR, so an interrupted wait does not leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit before the deadline gives a status; a child ended by a signal, including
    // the SIGKILL above, gives -1.
    result.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

// The folder is made once here, and up to three launch attempts reuse it. A port is kept only
// after a launch succeeds, so each failed attempt picks a fresh one. Only the last failure text is
// returned.
std::expected<std::unique_ptr<Cupsd>, std::string> Cupsd::start(CupsdConfig config) {
    std::unique_ptr<Cupsd> d(new Cupsd());
    d->config_ = config;
    std::string tmpl = (fs::temp_directory_path() / "kestrova-cupsd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    d->root_ = tmpl;
    // Filters and backends run as the scheduler's user (lp): they must be
    // able to reach their programs, which must not be writable by others.
    fs::permissions(d->root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = d->launch();
        if (r) return d;
        last = r.error();
    }
    return std::unexpected(last);
}

std::expected<void, std::string> Cupsd::launch() {
    const fs::perms dir_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    // Creating and chmodding folders that already exist is harmless, so start_again can run all of
    // this again in the same folder.
    for (const char* sub : {"etc", "etc/ppd", "etc/ssl", "spool", "spool/tmp", "cache", "state", "log", "out",
                            "filters", "serverbin", "serverbin/daemon", "serverbin/backend"}) {
        fs::create_directories(root_ / sub);
        fs::permissions(root_ / sub, dir_perms);
    }
    // The output folder is written by the scheduler's user.
    fs::permissions(root_ / "out", fs::perms::all);

    std::error_code ec;
    // overwrite_existing lets a later launch in the same folder replace the copy instead of
    // failing.
    fs::copy_file("/usr/lib/cups/daemon/cups-exec", root_ / "serverbin/daemon/cups-exec",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("cups-exec: " + ec.message());
    // The system's filters and drivers, as on a real machine: queues made
    // from a driver's PPD (lpadmin -m) go through pdftopdf, the rasteriser
    // and the printer driver. The test queues name their own filters by
    // absolute path, which always costs less than any system chain.
    for (const char* part : {"filter", "driver", "daemon/cups-driverd"}) {
        const fs::path link = root_ / "serverbin" / part;
        fs::remove(link, ec);  // a second start in the same folder
        // Each link points into /usr/lib/cups; a failure names the part, as in "filter:
        // <message>".
        fs::create_symlink(fs::path("/usr/lib/cups") / part, link, ec);
        if (ec) return std::unexpected(std::string(part) + ": " + ec.message());
    }
    const fs::perms exec_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    // The test filters are copied from the source tree with mode 0755 (owner_all plus read and
    // execute for group and others).
    for (const char* f : {"passthrough", "media-empty", "offline"})
        write_all(root_ / "filters" / f, read_all(data_dir() / f), exec_perms);
    // The fail filter reads the whole document, writes an ERROR: line to stderr and exits 1.
    write_all(root_ / "filters" / "fail", "#!/bin/sh\ncat >/dev/null\necho 'ERROR: test filter fails' >&2\nexit 1\n",
              exec_perms);
    write_all(root_ / "serverbin/backend/kvfail", read_all(data_dir() / "fail-backend"), exec_perms);

    // A port kept from an earlier successful launch is used again; a new one is picked only before
    // the first success.
    int port = port_ > 0 ? port_ : free_port();
    if (port <= 0) return std::unexpected("no free port on 127.0.0.1");
    server_ = "127.0.0.1:" + std::to_string(port);

    auto r = root_.string();
    std::string files_conf =
        "ServerRoot " + r + "/etc\n"
        "RequestRoot " + r + "/spool\n"
        "TempDir " + r + "/spool/tmp\n"
        "CacheDir " + r + "/cache\n"
        "StateDir " + r + "/state\n"
        "AccessLog " + r + "/log/access_log\n"
        "ErrorLog " + r + "/log/error_log\n"
        "PageLog " + r + "/log/page_log\n"
        "ServerBin " + r + "/serverbin\n"
        "DataDir /usr/share/cups\n"
        "FileDevice Yes\n"
        "Printcap " + r + "/printcap\n";
    // With write_at_once, the configuration gets DirtyCleanInterval 0; without keep_job_files, it
    // gets PreserveJobFiles No. The location and policy sections deny no client and no operation.
    std::string conf =
        "LogLevel info\n"
        "Listen " + server_ + "\n"
        "Browsing No\n"
        "BrowseLocalProtocols none\n"
        "DefaultAuthType None\n"
        "WebInterface No\n"
        "MaxJobs 500\n"
        "PreserveJobHistory Yes\n"
        "JobRetryInterval 1\n"
        // Queues and jobs are on disk at once, so a scheduler ended and
        // started again (start_again) still has them.
        + std::string(config_.write_at_once ? "DirtyCleanInterval 0\n" : "") +
        std::string(config_.keep_job_files ? "" : "PreserveJobFiles No\n") +
        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
        "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    write_all(root_ / "etc/cups-files.conf", files_conf, fs::perms::owner_read | fs::perms::owner_write |
                                                             fs::perms::group_read | fs::perms::others_read);
    write_all(root_ / "etc/cupsd.conf", conf, fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);

    std::string conf_path = (root_ / "etc/cupsd.conf").string();
    std::string files_path = (root_ / "etc/cups-files.conf").string();
    // The paths are turned into strings before fork, so the child only has to exec.
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The scheduler never outlives the test process, even when it crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int in = ::open("/dev/null", O_RDWR);
        ::dup2(in, 0);
        ::dup2(in, 1);
        ::dup2(in, 2);
        ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf_path.c_str(), "-s", files_path.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // Polls every 50 ms for up to 10 s: a child that has already exited ends the wait with its
    // error log, and an answering port means success.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return std::unexpected("cupsd ended at start: " + error_log());
        }
        if (port_answers(port)) {
            ::setenv("CUPS_SERVER", server_.c_str(), 1);
            port_ = port;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // stop ends and reaps the silent scheduler, so a retry starts with no child running.
    stop();
    return std::unexpected("cupsd did not answer on " + server_ + ": " + error_log());
}

// Waits up to 100 rounds of 20 ms, about 2 s, for SIGTERM to take effect before sending SIGKILL.
// pid_ is reset on every path, so start_again knows it has to launch.
void Cupsd::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a scheduler a test left stopped ends too
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// A pid_ at or below zero means nothing is running, so a second call to kill or stop does nothing.
void Cupsd::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Reads out/sheets line by line and counts exact matches of the title; a missing file counts 0.
int Cupsd::sheets_printed(const std::string& title) const {
    std::ifstream in(root_ / "out" / "sheets");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line == title) ++n;
    return n;
}

// A scheduler that is still running is left alone and counts as success.
std::expected<void, std::string> Cupsd::start_again() {
    if (pid_ > 0) return {};
    return launch();
}

// A destructor cannot return the failure, so a restart that fails aborts the process with the
// reason, because later tests share the scheduler.
SchedulerDown::~SchedulerDown() {
    if (auto r = cups_.start_again(); !r) {
        std::cerr << "the private cupsd did not start again: " << r.error() << "\n";
        std::abort();
    }
}

// The pid is read once here; a pid of -1 (no scheduler running) makes both signals no-ops.
SchedulerStopped::SchedulerStopped(const Cupsd& cups) : pid_(cups.pid()) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

SchedulerStopped::~SchedulerStopped() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Errors while removing the folder are swallowed by the error_code overload.
Cupsd::~Cupsd() {
    stop();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

// The counter belongs to this object: the prefix "Photo" given twice yields "Photo_1" and then
// "Photo_2".
std::string Cupsd::unique_name(const std::string& prefix) { return prefix + "_" + std::to_string(++next_name_); }

fs::path Cupsd::output_path(const std::string& name) const { return root_ / "out" / (name + ".out"); }

// exit_code is also -1 when the tool was killed at run_process's limit or could not start, and
// that counts as a failure too; the message joins stderr, then stdout.
std::expected<std::string, std::string> Cupsd::tool(const std::string& path, const std::vector<std::string>& args) {
    auto r = run_process(path, args);
    if (r.exit_code != 0)
        return std::unexpected(path + " exited " + std::to_string(r.exit_code) + ": " + r.err + r.out);
    return r.out;
}

std::expected<void, std::string> Cupsd::add_queue(const CupsQueueOptions& queue) {
    std::string uri = "file://" + output_path(queue.name).string();
    std::string filter = "passthrough";
    switch (queue.kind) {
        case CupsQueueKind::PassThrough: break;
        case CupsQueueKind::MediaEmpty: filter = "media-empty"; break;
        case CupsQueueKind::Offline: filter = "offline"; break;
        case CupsQueueKind::FailingFilter: filter = "fail"; break;
        case CupsQueueKind::FailingBackend: uri = "kvfail:/" + queue.name; break;
    }
    std::vector<std::string> args = {"-p", queue.name, "-v", uri, "-D",
                                     queue.description.empty() ? queue.name : queue.description, "-E"};
    // The PPD template's @FILTER@ placeholder becomes the absolute path of the chosen filter, and
    // the result is written as <name>.ppd beside the filters. Without a PPD, the queue is raw and
    // the kind's filter goes unused.
    if (queue.with_ppd) {
        std::string ppd = read_all(data_dir() / "photo.ppd.in");
        if (ppd.empty()) return std::unexpected("test PPD missing in " + data_dir().string());
        replace_all(ppd, "@FILTER@", (root_ / "filters" / filter).string());
        fs::path ppd_path = root_ / "filters" / (queue.name + ".ppd");
        write_all(ppd_path, ppd, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
        args.push_back("-P");
        args.push_back(ppd_path.string());
    }
    if (queue.kind == CupsQueueKind::FailingBackend) {
        args.push_back("-o");
        args.push_back("printer-error-policy=abort-job");
    }
    if (queue.default_page_size) {
        args.push_back("-o");
        args.push_back("PageSize=" + *queue.default_page_size);
    }
    auto r = tool("/usr/sbin/lpadmin", args);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> Cupsd::remove_queue(const std::string& name) {
    auto r = tool("/usr/sbin/lpadmin", {"-x", name});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> Cupsd::pause(const std::string& name, const std::string& reason) {
    std::vector<std::string> args;
    // With a reason, cupsdisable gets "-r <reason> <name>"; with none, it gets just the name.
    if (!reason.empty()) args = {"-r", reason};
    args.push_back(name);
    auto r = tool("/usr/sbin/cupsdisable", args);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> Cupsd::resume(const std::string& name) {
    auto r = tool("/usr/sbin/cupsenable", {name});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> Cupsd::reject(const std::string& name) {
    auto r = tool("/usr/sbin/cupsreject", {name});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::uint32_t, std::string> Cupsd::submit(const std::string& queue, const fs::path& file,
                                                        const std::string& title,
                                                        const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-d", queue, "-t", title};
    for (auto& o : options) {
        args.push_back("-o");
        args.push_back(o);
    }
    // The "--" ends the options, so a file path that begins with '-' is not read as an option.
    args.push_back("--");
    args.push_back(file.string());
    auto r = tool("/usr/bin/lp", args);
    if (!r) return std::unexpected(r.error());
    // "request id is Q-12 (1 file(s))"
    auto at = r->find(queue + "-");
    if (at == std::string::npos) return std::unexpected("lp answered: " + *r);
    return static_cast<std::uint32_t>(std::stoul(r->substr(at + queue.size() + 1)));
}

std::expected<void, std::string> Cupsd::cancel(std::uint32_t job) {
    auto r = tool("/usr/bin/cancel", {std::to_string(job)});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string Cupsd::error_log() const {
    std::string log = read_all(root_ / "log/error_log");
    // Only the last 4000 bytes are kept so that failure messages stay short; a missing log gives
    // the empty string.
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    return log;
}

Cupsd& shared_cupsd() {
    // The function-local static is built once, thread-safely, on the first call and destroyed at
    // exit, when ~Cupsd stops the scheduler and removes its folder.
    static std::unique_ptr<Cupsd> instance = [] {
        auto d = Cupsd::start();
        if (!d) {
            std::cerr << "private cupsd could not start: " << d.error() << std::endl;
            std::abort();
        }
        return std::move(*d);
    }();
    return *instance;
}

}  // namespace kestrova::testing
