#pragma once
// The UDP discovery responder: a tablet sends a datagram starting with
// "KESTROVA-DISCOVER/1" to port 47115 (often as a broadcast) and gets back
// one JSON datagram naming this assistant and the port of its HTTP API.
//
// Only senders on a private, link-local or loopback address are answered,
// and only while the HTTP server is serving. Replies go to the request's
// source alone: the socket never sends to a broadcast address.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/files.h"
#include "state/app_state.h"

namespace kestrova {

inline constexpr std::uint16_t kDiscoveryPort = 47115;
inline constexpr std::string_view kDiscoverPrefix = "KESTROVA-DISCOVER/1";

// Whether a request from this IPv4 source (address and port in network
// order) may be answered: 10/8, 127/8, 172.16/12, 192.168/16 or 169.254/16,
// never the zero address, a broadcast address or port 0.
bool discovery_sender_accepted(const sockaddr_in& from);

// Whether a datagram is a discovery request (the prefix, byte for byte;
// anything after it is ignored).
bool is_discovery_request(std::string_view datagram);

// The reply as compact JSON, keys in ascending byte order.
std::string discovery_reply_json(const std::string& assistant_id, std::uint64_t config_rev, const std::string& name,
                                 std::uint16_t port, std::uint16_t protocol_version);

// Sets `udp` and `udpDetail` of the discovery status (nothing when the state lock is poisoned).
void set_udp_status(AppState& state, DiscoveryState value, std::string detail);

class UdpDiscovery {
public:
    explicit UdpDiscovery(AppState& state, std::uint16_t port = kDiscoveryPort);
    ~UdpDiscovery();
    UdpDiscovery(const UdpDiscovery&) = delete;
    UdpDiscovery& operator=(const UdpDiscovery&) = delete;

    // Opens the socket (retrying with a growing pause), answers requests,
    // reopens after a socket failure. Returns only after stop().
    void run();

    // Ends run() at its next wait; safe from any thread.
    void stop();

private:
    enum class Served { Stopped, Failed };
    Served serve(int fd, std::string& error);
    void answer(int fd, const sockaddr_in& from);
    // Sleeps, or returns false at once when stopped.
    bool pause_for(int seconds);

    AppState& state_;
    std::uint16_t port_;
    UniqueFd wake_fd_;  // eventfd that ends a blocking wait on stop()
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The thread body started at start-up: the responder on port 47115, for the life of the process.
[[noreturn]] void udp_discovery_thread(AppState& state);

}  // namespace kestrova
