/*
 * Answers tablet discovery datagrams on a UDP port with a JSON description of this assistant.
 * run() opens and binds the socket, retrying with a growing pause, and reports each outcome in the
 * state's discovery status. serve() then waits in poll() on the socket and an eventfd until a
 * datagram arrives or stop() wakes it. A request is answered only when its prefix matches, its
 * sender is accepted and the state says the server is serving.
 */
#include "discovery/udp_discovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "base/files.h"
#include "discovery/host_name.h"
#include "json/json.h"

namespace kestrova {

namespace {

constexpr std::size_t kMaxRequest = 512;

bool in_net(std::uint32_t host_order, std::uint32_t net, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (host_order & mask) == net;
}

// Errors of one receive that leave the socket usable.
bool passing_receive_error(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == ECONNRESET ||
           err == ECONNREFUSED;
}

// Errors of the socket itself; any other send error concerns only the one
// destination (unreachable, refused as a broadcast, no buffer) and is dropped.
bool socket_send_error(int err) { return err == EBADF || err == ENOTSOCK || err == EFAULT; }

// The fixed name is used whenever read_host_name() gives no value.
std::string computer_name() { return read_host_name().value_or("Komputer Kestrova"); }

}  // namespace

bool discovery_sender_accepted(const sockaddr_in& from) {
    if (from.sin_family != AF_INET || from.sin_port == 0) return false;
    std::uint32_t a = ntohl(from.sin_addr.s_addr);
    if (a == 0 || a == 0xFFFFFFFFu) return false;
    return in_net(a, 0x0A000000u, 8) ||   // 10/8
           in_net(a, 0x7F000000u, 8) ||   // 127/8
           in_net(a, 0xAC100000u, 12) ||  // 172.16/12
           in_net(a, 0xC0A80000u, 16) ||  // 192.168/16
           in_net(a, 0xA9FE0000u, 16);    // 169.254/16
}

// A datagram shorter than the prefix is never a request.
bool is_discovery_request(std::string_view datagram) { return datagram.starts_with(kDiscoverPrefix); }

std::string discovery_reply_json(const std::string& assistant_id, std::uint64_t config_rev, const std::string& name,
                                 std::uint16_t port, std::uint16_t protocol_version) {
    // Written in ascending byte order of the keys; tablets may compare the text.
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("assistantId", assistant_id)
        .member("configRev", config_rev)
        .member("name", name)
        .member("port", std::uint64_t(port))
        .member("protocolVersion", std::uint64_t(protocol_version))
        .member("service", "kestrova-assistant")
        .end_object();
    return out;
}

void set_udp_status(AppState& state, DiscoveryState value, std::string detail) {
    auto st = state.state.lock();
    if (!st) return;
    (*st)->server.discovery.udp = value;
    (*st)->server.discovery.udp_detail = std::move(detail);
}

// If eventfd fails, wake_fd_ stays empty: serve() then polls only the socket and stop() writes
// nothing.
UdpDiscovery::UdpDiscovery(AppState& state, std::uint16_t port) : state_(state), port_(port) {
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

UdpDiscovery::~UdpDiscovery() = default;

// stopping_ is set under the mutex so that pause_for()'s predicate cannot miss the notify. The
// eventfd write wakes a poll() that has no timeout.
void UdpDiscovery::stop() {
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (wake_fd_) {
        std::uint64_t one = 1;
        (void)!write(wake_fd_.get(), &one, sizeof one);
    }
}

bool UdpDiscovery::pause_for(int seconds) {
    std::unique_lock g(mutex_);
    // The predicate result is inverted: this returns false when stop() ended the wait, and true
    // after a full sleep.
    return !cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return stopping_.load(); });
}

void UdpDiscovery::run() {
    int pause = 2;
    while (!stopping_) {
        UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // errno is captured at once, before any other call can overwrite it.
        int err = fd ? 0 : errno;
        if (fd) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port_);
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            // A bind failure closes the socket, so both failures take the same retry path below.
            if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                err = errno;
                fd.reset();
            }
        }
        if (!fd) {
            set_udp_status(state_, DiscoveryState::Retrying,
                           fmt::format("UDP {} belum bisa dibuka: {}", port_, os_error_text(err)));
            if (!pause_for(pause)) return;
            // The pause doubles up to a ceiling: 2, 4, 8, 16, then 30 seconds for every later
            // attempt.
            pause = 2 * std::min(pause, 15);
            continue;
        }
        // Broadcast requests arrive without SO_BROADCAST; leaving it off
        // keeps the kernel from ever sending a reply to a broadcast address.
        timeval no_limit{};
        (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit);
        set_udp_status(state_, DiscoveryState::Published, fmt::format("Menjawab pencarian tablet di UDP {}", port_));

        std::string error;
        Served how = serve(fd.get(), error);
        if (how == Served::Stopped) return;
        set_udp_status(state_, DiscoveryState::Failed, fmt::format("Soket penemuan berhenti: {}", error));
        fd.reset();
        if (!pause_for(2)) return;
        // After a socket failure the first reopen comes after 2 seconds. A failed reopen then
        // waits 4 seconds, then 8.
        pause = 4;
    }
}

UdpDiscovery::Served UdpDiscovery::serve(int fd, std::string& error) {
    std::array<char, kMaxRequest> buf;
    for (;;) {
        if (stopping_) return Served::Stopped;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        // Waits with no timeout. Only a datagram, a socket error or stop()'s eventfd write ends
        // the wait.
        int r = ::poll(fds, wake_fd_ ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            error = os_error_text(errno);
            return Served::Failed;
        }
        if (stopping_) return Served::Stopped;
        // POLLERR and POLLHUP lead to a receive as well, so a pending socket error is reported by
        // recvfrom.
        if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;

        buf.fill(0);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT keeps a spurious wakeup from blocking, and EAGAIN counts as a passing
        // error. A datagram longer than 512 bytes is cut off, but only its prefix matters.
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (passing_receive_error(errno)) continue;
            error = os_error_text(errno);
            return Served::Failed;
        }
        if (!is_discovery_request(std::string_view(buf.data(), std::size_t(n)))) continue;
        // A shorter source address cannot be a full IPv4 sockaddr_in and is skipped.
        if (from_len < sizeof from || !discovery_sender_accepted(from)) continue;

        std::string reply;
        {
            auto st = state_.state.lock();
            // `continue` leaves the block, so the lock is released before the next datagram.
            if (!st || !(*st)->server.serving) continue;
        }
        {
            auto st = state_.state.lock();
            if (!st) continue;
            const MemoryState& m = **st;
            // The fields are copied into locals so that nothing after release() reads the shared
            // state while the host name is read and the reply is built.
            std::string id = m.assistant_id;
            std::uint64_t rev = m.config_rev;
            std::uint16_t port = m.server.port, proto = m.server.protocol_version;
            st->release();
            reply = discovery_reply_json(id, rev, computer_name(), port, proto);
        }
        // The reply goes only to the request's source address and port.
        if (sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from) < 0) {
            int e = errno;
            if (socket_send_error(e)) {
                error = os_error_text(e);
                return Served::Failed;
            }
        }
    }
}

void udp_discovery_thread(AppState& state) {
    UdpDiscovery responder(state);
    for (;;) responder.run();  // run() returns only after stop(), which nothing calls here
}

}  // namespace kestrova
