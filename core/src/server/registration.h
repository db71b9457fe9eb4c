#pragma once
// POST /v1/devices/register: a tablet on the local network pairs once and
// receives a fresh device token; the device row keeps only the token's hash.

#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "http/http.h"

namespace kestrova {

struct AppState;

// The largest registration body: two short texts need far less, and
// nothing about a tablet should cost the server more to read.
inline constexpr std::size_t kRegistrationBodyLimit = 64 * 1024;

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

// The route handler (the body has been checked to be JSON by content type).
http::Response register_device(AppState& state, const http::Request& request);

}  // namespace kestrova
