#pragma once
// POST /v1/devices/register: a tablet on the local network pairs once and
// receives a fresh device token; the device row keeps only the token's hash.

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "http/http.h"

namespace kestrova {

struct AppState;

// The largest registration body: two short texts need far less, and
// nothing about a tablet should cost the server more to read.
inline constexpr std::size_t kRegistrationBodyLimit = 64 * 1024;

// A new tablet is a device id that is not paired now (never registered, or
// revoked). One source address may register at most this many new tablets in
// any window of this length; re-registering a paired tablet is never counted
// nor refused.
inline constexpr std::size_t kNewTabletsPerAddress = 10;
inline constexpr std::chrono::minutes kNewTabletWindow{10};
// The most addresses the book below keeps at once.
inline constexpr std::size_t kNewTabletBookAddresses = 1024;

// When each source address registered its new tablets within the window.
// An address is forgotten once its window has passed. When the book is full
// of addresses still inside their window, the one whose latest registration
// is oldest is forgotten first, among those that may still register before
// those that must wait (the paired-tablet cap holds whatever is forgotten).
// Safe to call from any thread.
class NewTabletBook {
public:
    using Clock = std::chrono::steady_clock;
    // How long `address` must wait before it may register another new
    // tablet, in whole seconds rounded up; zero when it may now.
    std::chrono::seconds wait(const std::string& address, Clock::time_point now);
    // Notes one new tablet registered from `address` at `now`.
    void note(const std::string& address, Clock::time_point now);
    // How many addresses the book holds.
    std::size_t addresses();

private:
    void forget_passed(Clock::time_point now);
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Clock::time_point>> times_;  // oldest first
};

struct DeviceRegistrationRequest {
    std::string device_id;
    std::string device_name;
};

// The body: an object with `deviceId` and `deviceName` (other members
// skipped, a known member twice refused), or an array of the two texts.
json::Result<DeviceRegistrationRequest> read_registration_request(const json::Value& v);

// Whether a peer may register: IPv4 10/8, 127/8, 172.16/12, 192.168/16,
// 169.254/16; IPv6 fe80::/10, ::1, fc00::/7 (an IPv4 address in IPv6 form is
// judged as IPv6, so it is not local).
bool is_local_peer(const http::PeerAddress& peer);

// Whether a text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// The route handler (the body has been checked to be JSON by content type);
// `book` is the server's record of new tablets by address.
http::Response register_device(AppState& state, NewTabletBook& book, const http::Request& request);

}  // namespace kestrova
