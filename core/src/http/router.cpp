/*
 * Matches request paths against routes split on '/', where a segment in braces captures the
 * request's segment as a parameter. add stores each pattern already split. match tries routes in
 * the order they were added and returns the first whose segment count, literal segments and method
 * all fit, percent-decoding its parameters. Every method that fits the path goes into a
 * comma-separated Allow list, and a non-Upgrade GET route answers HEAD when no route names HEAD
 * itself.
 */
#include "http/router.h"

#include "base/utf8.h"

#include <algorithm>

namespace kestrova::http {

namespace {

// Empty segments are kept: "/a//b/" gives "a", "", "b", "", so a trailing slash makes one segment
// more than "/a/b". Text not starting with '/' gives no segments.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace


std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after '%': "x%4" or a final "%" makes the whole text
        // fail.
        if (text.size() - i < 3) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Escapes can produce any byte (say "%FF"), so the check runs on the decoded bytes.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

void Router::add(std::string method, std::string_view pattern, Endpoint endpoint) {
    Route r{std::move(method), {}, std::move(endpoint)};
    for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
    routes_.push_back(std::move(r));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    auto segs = split_path(path);
    const Route* head_fallback = nullptr;
    std::vector<std::string_view> head_params;
    auto allow = [&](std::string_view name) {
        for (std::string_view rest = m.allow; !rest.empty();) {
            auto comma = rest.find(',');
            if (rest.substr(0, comma) == name) return;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!m.allow.empty()) m.allow += ',';
        m.allow += name;
    };
    // On a match the Allow list built so far is dropped; a parameter that fails to decode is kept
    // raw and flagged, so the caller can answer 400.
    auto take = [&](const Route& route, const std::vector<std::string_view>& params) {
        m.result = Match::Result::found;
        m.endpoint = &route.endpoint;
        m.allow.clear();
        for (auto p : params) {
            auto d = percent_decode(p);
            if (!d) m.bad_param = true;
            m.params.push_back(d ? std::move(*d) : std::string(p));
        }
        return m;
    };
    for (const auto& r : routes_) {
        if (r.segments.size() != segs.size()) continue;
        std::vector<std::string_view> params;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i) {
            if (is_param(r.segments[i])) {
                // A parameter must capture at least one byte: "/items/" does not fit
                // "/items/{id}".
                ok = !segs[i].empty();
                params.push_back(segs[i]);
            } else {
                ok = segs[i] == r.segments[i];
            }
        }
        if (!ok) continue;
        if (r.method == method) return take(r, params);
        // A websocket route is a GET that only an upgrade can use: HEAD has
        // nothing to answer there, so it is neither routed nor allowed.
        const bool head_too = r.method == "GET" && !std::holds_alternative<Upgrade>(r.endpoint);
        // Only the first fitting GET is kept for HEAD, and the loop goes on, so a HEAD route added
        // later still wins through the early return above.
        if (head_too && method == "HEAD" && !head_fallback) {
            head_fallback = &r;
            head_params = params;
        }
        allow(r.method);
        if (head_too) allow("HEAD");
    }
    if (head_fallback) return take(*head_fallback, head_params);
    if (!m.allow.empty()) m.result = Match::Result::method_not_allowed;
    return m;
}

}  // namespace kestrova::http
