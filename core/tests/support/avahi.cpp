/*
 * Test support for running an mDNS responder with its own system bus inside a private network
 * namespace, and for driving it from the tests. `spawn`, `read_until` and `wait_child` underlie
 * `run_program`, which `NetworkNamespace` uses to call the `ip` tool. `AvahiDaemon::start` creates
 * a namespace, writes a config, launches the holder shell through `ip netns exec`, waits for its
 * "ready" line and parses the shell's pid. That pid is the handle for `nsenter`, for the `/proc`
 * path to the bus socket, and for the signals that stop avahi or everything. `ScopedSystemBus`
 * points this process's system-bus address at a symlink that can be redirected to that socket.
 */
#include "support/avahi.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace kestrova::testing {

namespace {

// Makes namespace names unique within one process.
std::atomic<int> g_counter{0};

// Spawns argv with stdin on /dev/null, stdout on a pipe (returned), stderr on
// `err_path` (or /dev/null).
std::expected<std::pair<pid_t, int>, std::string> spawn(const std::vector<std::string>& argv,
                                                        const std::string& err_path = "/dev/null") {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of other children. `dup2` onto fd 1 clears the flag on the
    // copy the child keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    // The argument array is built before `fork`, so the child only makes system calls before
    // `execvp`.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Gives the child its own process group, so `wait_child` can kill the child and everything
        // it started with `kill(-pid)`.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(fds[1], 1);
        // If the stderr file cannot be opened, stderr falls back to the /dev/null descriptor.
        dup2(err < 0 ? in : err, 2);
        execvp(args[0], args.data());
        // 127 is the shell's code for a command that could not be run.
        _exit(127);
    }
    close(fds[1]);
    return std::make_pair(pid, fds[0]);
}

// Reads from fd until EOF, `stop_at` is seen, or the deadline passes.
bool read_until(int fd, std::string& out, std::chrono::steady_clock::time_point deadline, const std::string& stop_at = {}) {
    char buf[4096];
    for (;;) {
        // Checked before each read so that text already received satisfies the wait.
        if (!stop_at.empty() && out.find(stop_at) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // EOF counts as success only when no marker was awaited. If a marker was awaited and never
        // arrived, the result is false.
        if (n <= 0) return stop_at.empty();
        out.append(buf, std::size_t(n));
    }
}

// Polls every 10 ms. It returns the exit code, or 128 plus the signal number for a killed child.
// It returns -1 on a `waitpid` error or on timeout, after killing the group and the pid and
// reaping the child.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The daemons' shell: private /run/dbus and /run/avahi-daemon, both daemons
// in the foreground as its children, "ready" once the responder is on the
// bus, and both stopped (and reaped) when the shell gets SIGTERM.
const char* kHolderScript = R"(
set -e
unset DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS
d=
a=
stop() {
  if [ -n "$a" ]; then kill $a 2>/dev/null || true; fi
  if [ -n "$d" ]; then kill $d 2>/dev/null || true; fi
  wait || true
}
trap 'stop' EXIT
trap 'exit 0' TERM
trap 'if [ -n "$a" ]; then kill $a 2>/dev/null || true; fi' USR1
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
dbus-daemon --system --nofork --nopidfile &
d=$!
i=0
while [ ! -S /run/dbus/system_bus_socket ]; do i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done
avahi-daemon --no-drop-root --no-chroot -f "$1" &
a=$!
echo "pids $$ $d $a"
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1; do
  i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05
done
echo ready
while :; do wait || true; sleep 0.2; done
)";

}  // namespace

std::string netns_unavailable_reason() {
    // An empty result means namespaces can be used. The checks run in this order: root, then the
    // `ip` tool, then kernel support.
    if (geteuid() != 0) return "needs root to create network namespaces";
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) return "the ip tool (iproute2) is missing";
    if (access("/proc/self/ns/net", R_OK) != 0) return "network namespaces are not supported here";
    return {};
}

std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit) {
    auto child = spawn(argv);
    if (!child) return std::unexpected(child.error());
    auto [pid, fd] = *child;
    ProgramResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool done = read_until(fd, r.out, deadline);
    close(fd);
    // A child whose output closed gets 2 s to exit. After a timeout the limit is zero, so it is
    // killed at once. `status` can therefore be -1.
    r.status = wait_child(pid, done ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0));
    if (!done) return std::unexpected(argv[0] + " did not finish in time");
    return r;
}

std::expected<std::unique_ptr<NetworkNamespace>, std::string> NetworkNamespace::create() {
    if (auto why = netns_unavailable_reason(); !why.empty()) return std::unexpected(why);
    std::string name = "kvtest-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
    auto add = run_program({"ip", "netns", "add", name});
    if (!add || add->status != 0) return std::unexpected("ip netns add " + name + " failed");
    // The owner is made before `lo` is brought up, so a failure there deletes the namespace
    // through the destructor.
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(name));
    auto up = run_program({"ip", "-n", name, "link", "set", "lo", "up"});
    if (!up || up->status != 0) return std::unexpected("cannot bring up lo in " + name);
    return ns;
}

// The result is ignored; a destructor has nowhere to report it.
NetworkNamespace::~NetworkNamespace() { (void)run_program({"ip", "netns", "del", name_}); }

std::expected<void, std::string> NetworkNamespace::add_address(const std::string& ipv4) {
    auto r = run_program({"ip", "-n", name_, "addr", "add", ipv4 + "/32", "dev", "lo"});
    if (!r || r->status != 0) return std::unexpected("cannot add " + ipv4 + " in " + name_);
    return {};
}

bool NetworkNamespace::enter_on_this_thread() {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // `setns` moves only the calling thread, which is why `run_inside` uses a thread of its own.
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

void NetworkNamespace::run_inside(const std::function<void()>& body) {
    // Capturing by reference is fine because the thread is joined before `body` can go out of
    // scope.
    std::thread t([&] {
        if (!enter_on_this_thread()) std::abort();  // would otherwise run on the host's network
        body();
    });
    t.join();
}

std::expected<std::unique_ptr<AvahiDaemon>, std::string> AvahiDaemon::start(const std::string& host_name) {
    auto ns = NetworkNamespace::create();
    if (!ns) return std::unexpected(ns.error());
    // This check runs after the namespace exists. On failure the namespace's owner is dropped,
    // which deletes it.
    if (access("/usr/sbin/avahi-daemon", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
        return std::unexpected("avahi-daemon or dbus-daemon is not installed");

    std::unique_ptr<AvahiDaemon> d(new AvahiDaemon());
    d->ns_ = std::move(*ns);
    d->dir_ = (fs::temp_directory_path() / ("kv-avahi-" + d->ns_->name())).string();
    fs::create_directories(d->dir_);
    std::string conf = d->dir_ + "/avahi-daemon.conf";
    {
        std::ofstream f(conf);
        // IPv4 on `lo` only, with a high rate-limit burst. D-Bus is enabled because readiness is
        // probed with `GetState` over the bus.
        f << "[server]\nhost-name=" << host_name
          << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
             "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
             "[wide-area]\nenable-wide-area=no\n"
             "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }
    // In the script, "sh" becomes `$0` and the config path becomes `$1`. Daemon stderr is appended
    // to `daemons.log`, whose tail is reported if startup fails.
    auto child = spawn({"ip", "netns", "exec", d->ns_->name(), "/bin/sh", "-c", kHolderScript, "sh", conf},
                       d->dir_ + "/daemons.log");
    if (!child) return std::unexpected(child.error());
    d->holder_ = child->first;
    d->holder_out_ = child->second;
    std::string out;
    // Allows 15 s for both daemons. The script itself gives up after 200 tries of 50 ms at each
    // wait.
    if (!read_until(d->holder_out_, out, std::chrono::steady_clock::now() + std::chrono::seconds(15), "ready\n"))
        return std::unexpected("the mDNS daemon did not come up: " + out + "\n" +
                               run_program({"tail", "-n", "20", d->dir_ + "/daemons.log"}).value_or(ProgramResult{}).out);
    // `ip netns exec` runs the shell as its child: the shell's own pid is
    // the one whose /proc root shows the private /run.
    std::istringstream pids(out.substr(out.find("pids ") + 5));
    pids >> d->inside_;
    if (d->inside_ <= 0) return std::unexpected("the daemons' shell did not report itself");
    return d;
}

AvahiDaemon::~AvahiDaemon() {
    // SIGTERM runs the script's `exit 0`, whose EXIT trap kills both daemons and waits for them.
    // After that `wait_child` reaps the `ip netns exec` child, killing its group if 5 s pass.
    if (inside_ > 0) kill(inside_, SIGTERM);
    if (holder_ > 0) {
        wait_child(holder_, std::chrono::seconds(5));
    }
    if (holder_out_ >= 0) close(holder_out_);
    // The namespace is deleted only after the daemons inside it are gone, and the folder after
    // that.
    ns_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string AvahiDaemon::bus_socket() const {
    // Through the shell's `/proc` root the host sees the shell's private `/run/dbus` tmpfs, which
    // it could not reach at its own `/run`.
    return "/proc/" + std::to_string(inside_) + "/root/run/dbus/system_bus_socket";
}

std::expected<ProgramResult, std::string> AvahiDaemon::run_inside(const std::vector<std::string>& argv,
                                                                  std::chrono::milliseconds limit) {
    // Joins the shell's network and mount namespaces, so tools see the private `/run` and talk to
    // that daemon.
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(inside_), "-n", "-m"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full, limit);
}

std::vector<std::string> AvahiDaemon::browse(const std::string& type) {
    std::vector<std::string> lines;
    // `-rpt` resolves, prints parsable lines and exits after the first full listing. Lines
    // starting with `=` are the resolved entries. A failed run yields an empty list.
    auto r = run_inside({"/usr/bin/avahi-browse", "-rpt", type});
    if (!r) return lines;
    std::istringstream in(r->out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '=') lines.push_back(line);
    return lines;
}

void AvahiDaemon::stop_avahi() {
    // The USR1 trap in the script kills only avahi. D-Bus and the shell keep running.
    if (inside_ > 0) kill(inside_, SIGUSR1);
}

namespace {
// The link's folder, removed when the process ends.
struct BusLinkDir {
    fs::path dir = fs::temp_directory_path() / ("kv-bus-" + std::to_string(getpid()));
    BusLinkDir() {
        fs::create_directories(dir);
        // Overwrites any existing address, so every later system-bus client in this process dials
        // the link.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "system_bus_socket").string()).c_str(), 1);
    }
    ~BusLinkDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string bus_link() {
    // Created once on first use, and removed at static destruction when the process ends.
    static const BusLinkDir link;
    return (link.dir / "system_bus_socket").string();
}
}  // namespace

ScopedSystemBus::ScopedSystemBus(const std::string& socket_path) {
    std::string link = bus_link();
    std::error_code ec;
    // Any previous link is replaced. Errors are ignored, so a failed link just leaves clients
    // unable to connect.
    fs::remove(link, ec);
    fs::create_symlink(socket_path, link, ec);
}

ScopedSystemBus::~ScopedSystemBus() {
    std::error_code ec;
    // Removing the link leaves the address pointing at nothing until the next `ScopedSystemBus`.
    fs::remove(bus_link(), ec);
}

}  // namespace kestrova::testing
