#include "server/registration.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/crypto.h"
#include "base/utf8.h"
#include "base/time.h"
#include "server/api_error.h"
#include "server/auth.h"
#include "server/events_socket.h"
#include "http/json_body.h"
#include "state/app_state.h"
#include "state/device_store.h"

namespace kestrova {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Stores the tablet unless it is new and its address or the paired-tablet
// cap refuses it: the refusal, when there is one. The check and the write run
// under one hold of the database lock, so two registrations at once cannot
// both take the last place.
std::expected<std::optional<http::Response>, std::string> store_device(AppState& state, NewTabletBook& book,
                                                                       const DeviceRegistrationRequest& req,
                                                                       const std::string& hash, const std::string& ip,
                                                                       std::int64_t now) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;
    auto paired = is_device_paired(conn, req.device_id);
    if (!paired) return std::unexpected(paired.error());
    const auto at = NewTabletBook::Clock::now();
    if (!*paired) {
        if (auto wait = book.wait(ip, at); wait.count() > 0) {
            auto refusal = api_error_response(
                api_error(429, api_code::kTooManyRegistrations, api_message::kTooManyRegistrations));
            refusal.headers.push_back({"Retry-After", std::to_string(wait.count())});
            return refusal;
        }
        auto count = count_paired_devices(conn);
        if (!count) return std::unexpected(count.error());
        if (*count >= kMaxPairedDevices)
            return api_error_response(api_error(409, api_code::kTooManyDevices, api_message::kTooManyDevices));
    }
    if (auto r = upsert_device_row(conn, req.device_id, req.device_name, hash, ip, LinkKind::Wifi, now); !r)
        return std::unexpected(r.error());
    if (!*paired) book.note(ip, at);
    return std::nullopt;
}

}  // namespace

std::chrono::seconds NewTabletBook::wait(const std::string& address, Clock::time_point now) {
    std::lock_guard g(mutex_);
    auto it = times_.find(address);
    if (it == times_.end()) return std::chrono::seconds(0);
    auto& times = it->second;
    std::erase_if(times, [&](Clock::time_point t) { return t + kNewTabletWindow <= now; });
    if (times.empty()) {
        times_.erase(it);
        return std::chrono::seconds(0);
    }
    if (times.size() < kNewTabletsPerAddress) return std::chrono::seconds(0);
    // The address may register again once its oldest registration inside
    // the window leaves it.
    auto left = times[times.size() - kNewTabletsPerAddress] + kNewTabletWindow - now;
    return std::chrono::ceil<std::chrono::seconds>(left);
}

void NewTabletBook::note(const std::string& address, Clock::time_point now) {
    std::lock_guard g(mutex_);
    if (!times_.contains(address)) {
        forget_passed(now);
        if (times_.size() >= kNewTabletBookAddresses) {
            // An address that must wait is kept longest, so that the cap
            // frees none that is being held back.
            auto key = [](const auto& entry) {
                return std::pair(entry.second.size() >= kNewTabletsPerAddress, entry.second.back());
            };
            times_.erase(std::min_element(times_.begin(), times_.end(),
                                          [&](const auto& a, const auto& b) { return key(a) < key(b); }));
        }
    }
    auto& times = times_[address];
    std::erase_if(times, [&](Clock::time_point t) { return t + kNewTabletWindow <= now; });
    times.push_back(now);
    if (times.size() > kNewTabletsPerAddress) times.erase(times.begin(), times.end() - kNewTabletsPerAddress);
}

std::size_t NewTabletBook::addresses() {
    std::lock_guard g(mutex_);
    return times_.size();
}

void NewTabletBook::forget_passed(Clock::time_point now) {
    std::erase_if(times_, [&](const auto& entry) {
        return entry.second.empty() || entry.second.back() + kNewTabletWindow <= now;
    });
}

bool is_blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        std::size_t n;
        if (c < 0x80) cp = c, n = 0;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 1;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 2;
        else cp = c & 0x07, n = 3;
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!is_white_space(cp)) return false;
        i += n + 1;
    }
    return true;
}

json::Result<DeviceRegistrationRequest> read_registration_request(const json::Value& v) {
    static constexpr std::string_view kExpected = "struct DeviceRegistrationRequest";
    DeviceRegistrationRequest out;
    if (v.type == json::Value::Type::Array) {
        if (v.items.size() != 2) {
            std::string msg = v.items.size() < 2
                                  ? "invalid length " + std::to_string(v.items.size()) +
                                        ", expected struct DeviceRegistrationRequest with 2 elements"
                                  : "trailing characters";
            return std::unexpected(json::Error{std::move(msg), v.end});
        }
        auto id = json::get_string(v.items[0]);
        if (!id) return std::unexpected(id.error());
        auto name = json::get_string(v.items[1]);
        if (!name) return std::unexpected(name.error());
        return DeviceRegistrationRequest{std::move(*id), std::move(*name)};
    }
    auto r = json::read_fields(v, kExpected,
                               {
                                   {"deviceId", true,
                                    [&](const json::Value& m) -> json::Result<void> {
                                        auto s = json::get_string(m);
                                        if (!s) return std::unexpected(s.error());
                                        out.device_id = std::move(*s);
                                        return {};
                                    }},
                                   {"deviceName", true,
                                    [&](const json::Value& m) -> json::Result<void> {
                                        auto s = json::get_string(m);
                                        if (!s) return std::unexpected(s.error());
                                        out.device_name = std::move(*s);
                                        return {};
                                    }},
                               });
    if (!r) return std::unexpected(r.error());
    return out;
}

bool is_local_peer(const http::PeerAddress& peer) {
    const auto& b = peer.bytes;
    if (!peer.v6) {
        return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254);
    }
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
    for (int i = 0; i < 15; ++i)
        if (b[i] != 0) return false;
    return b[15] == 1;  // ::1
}

http::Response register_device(AppState& state, NewTabletBook& book, const http::Request& request) {
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    auto req = read_registration_request(*body);
    if (!req) return json_shape_refusal(req.error());

    if (!is_local_peer(request.peer))
        return api_error_response(api_error(403, api_code::kLocalNetworkRequired, api_message::kLocalNetworkRequired));
    if (is_blank(req->device_id) || is_blank(req->device_name))
        return api_error_response(api_error(400, api_code::kDeviceInvalid, api_message::kDeviceIdentityRequired));
    // The name goes into every status snapshot; neither text may grow it.
    if (longer_than(req->device_name, kMaxDeviceNameCharacters))
        return api_error_response(api_error(400, api_code::kDeviceInvalid, api_message::kDeviceNameTooLong));
    if (longer_than(req->device_id, kMaxDeviceIdCharacters))
        return api_error_response(api_error(400, api_code::kDeviceInvalid, api_message::kDeviceIdTooLong));
    // The assistant's own jobs are stored under these ids: a tablet paired as
    // one would read them as its own.
    if (is_assistant_device_id(req->device_id))
        return api_error_response(api_error(400, api_code::kDeviceInvalid, api_message::kDeviceIdReserved));

    const std::string ip = request.peer.ip_text();
    std::array<std::uint8_t, 32> raw{};
    random_bytes(raw);
    const std::string token = hex_lower(raw);
    const auto now = static_cast<std::int64_t>(now_ms());
    const std::string hash = token_hash(token);

    auto stored = store_device(state, book, *req, hash, ip, now);
    if (!stored) return api_error_response(api_error(400, api_code::kDeviceInvalid, stored.error()));
    if (*stored) return std::move(**stored);

    PairedDevice device{req->device_id, req->device_name, ip, LinkKind::Wifi, true, now};
    std::string assistant_id;
    std::uint16_t protocol_version = 1;
    {
        auto mem = state.state.lock();
        if (mem) {
            auto& devices = (*mem)->devices;
            auto it = std::find_if(devices.begin(), devices.end(),
                                   [&](const PairedDevice& d) { return d.device_id == device.device_id; });
            if (it != devices.end()) *it = std::move(device);
            else devices.push_back(std::move(device));
        }
    }
    // The earlier token stopped working when the new one was stored: so does
    // any events socket opened with it. Should another pairing of the tablet
    // have stored a newer token since, that one's sockets stay.
    supersede_device_sessions(state, req->device_id);
    {
        // The token is stored by now; without the assistant's identity the
        // tablet cannot use it, so a failure here is answered as a failure
        // (the tablet registers again and gets a new token).
        auto mem = state.state.lock();
        if (!mem) return api_error_response(internal_error(mem.error()));
        assistant_id = (*mem)->assistant_id;
        protocol_version = (*mem)->server.protocol_version;
    }

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("assistantId", assistant_id);
    w.member("token", token);
    w.member("protocolVersion", static_cast<std::uint32_t>(protocol_version));
    w.end_object();
    return http::Response::json(200, std::move(out));
}

}  // namespace kestrova
