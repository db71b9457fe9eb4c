#pragma once
// Private network namespaces for tests, and an mDNS daemon living in one.
//
// Nothing here touches the machine's real interfaces: a namespace made by
// these helpers has only its own loopback, and the daemons run inside it
// with tmpfs mounted over /run/dbus and /run/avahi-daemon, so they neither
// see nor disturb anything of the host. Both need root; `unavailable_reason`
// says why a test has to skip.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrova::testing {

// Why namespaces cannot be made here (not root, no `ip`, no netns support),
// or the empty text when they can.
std::string netns_unavailable_reason();

// Runs a program with an argument array (no shell); answers its exit status
// and standard output, or a text when it cannot be run or outlives the limit.
struct ProgramResult {
    int status = -1;
    std::string out;
};
std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// A named network namespace with its loopback up, removed on destruction.
class NetworkNamespace {
public:
    static std::expected<std::unique_ptr<NetworkNamespace>, std::string> create();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }

    // Adds an IPv4 address (as "a.b.c.d", host route) to the namespace's loopback.
    std::expected<void, std::string> add_address(const std::string& ipv4);

    // Runs `body` on a fresh thread that has entered the namespace, and waits
    // for it. Sockets made by `body` belong to the namespace.
    void run_inside(const std::function<void()>& body);

    // Enters the namespace on the calling thread for good (for threads that
    // the test starts and joins itself).
    bool enter_on_this_thread();

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// dbus-daemon and avahi-daemon inside their own namespace (loopback only,
// IPv4 only, host name given), stopped and removed on destruction.
class AvahiDaemon {
public:
    static std::expected<std::unique_ptr<AvahiDaemon>, std::string> start(const std::string& host_name = "kvtest");
    ~AvahiDaemon();
    AvahiDaemon(const AvahiDaemon&) = delete;
    AvahiDaemon& operator=(const AvahiDaemon&) = delete;

    // The path under which clients outside the namespace reach the daemon's
    // system bus socket (for ScopedSystemBus).
    std::string bus_socket() const;

    // Runs a program inside the daemon's namespaces (network and mounts).
    std::expected<ProgramResult, std::string> run_inside(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

    // `avahi-browse -rpt <type>` inside the namespace: the parsable lines.
    std::vector<std::string> browse(const std::string& type);

    // Stops avahi-daemon (dbus stays), so clients see the responder go away.
    void stop_avahi();

private:
    AvahiDaemon() = default;
    std::unique_ptr<NetworkNamespace> ns_;
    pid_t holder_ = -1;  // `ip netns exec`, our child
    pid_t inside_ = -1;  // the shell inside the namespace that owns both daemons
    int holder_out_ = -1;
    std::string dir_;
};

// Points this process's system bus at `socket_path` for the life of the
// object. The D-Bus library reads DBUS_SYSTEM_BUS_ADDRESS once per process,
// so the address is set once to a symbolic link of this process, and each
// object re-points the link (a path that does not exist: no bus at all).
class ScopedSystemBus {
public:
    explicit ScopedSystemBus(const std::string& socket_path);
    ~ScopedSystemBus();
    ScopedSystemBus(const ScopedSystemBus&) = delete;
    ScopedSystemBus& operator=(const ScopedSystemBus&) = delete;
};

}  // namespace kestrova::testing
