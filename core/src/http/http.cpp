/*
 * Builds the plain values that route handlers see: peer addresses, requests and responses, with a
 * header lookup that ignores ASCII case. The connection code fills a Request, and a handler
 * answers with one of the Response factories. Each factory sets only the status, content type and
 * body.
 */
#include "http/http.h"

#include <arpa/inet.h>

namespace kestrova::http {

PeerAddress PeerAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    PeerAddress p;
    p.bytes[0] = a, p.bytes[1] = b, p.bytes[2] = c, p.bytes[3] = d;
    p.port = port;
    return p;
}

std::string PeerAddress::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    // inet_ntop reads 4 bytes for IPv4 or 16 for IPv6; if it fails, an empty string is returned
    // rather than whatever the buffer holds.
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
    return buf;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97). Bytes above 0x7F compare
        // exactly as they are.
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

const std::string* Request::header(std::string_view name) const {
    // The scan follows arrival order, so when a name repeats, the first header of that name wins.
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

// No content type or body is set, so the response carries only its status.
Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace kestrova::http
