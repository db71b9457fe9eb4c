#include "server/status.h"

#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <vector>

#include "base/build_info.h"
#include "json/json.h"
#include "server/api_error.h"
#include "http/router.h"
#include "state/app_state.h"

namespace kestrova {

Readiness compute_readiness(const MemoryState& mem) {
    if (!mem.server.serving) return {kReadinessUnavailable, std::nullopt};
    if (!mem.auto_print)
        return {kReadinessReady,
                "Mode simpan saja: foto dari tablet disimpan di komputer ini dan tidak dicetak (Cetak otomatis dimatikan)."};
    const auto& roles = mem.roles;
    for (const auto& b : roles)
        if (!health_block_reason(b.health) && !b.attention) return {kReadinessReady, std::nullopt};
    if (roles.empty()) return {kReadinessWaitingPrinter, "Belum ada printer yang dipilih di Kestrova Assistant."};
    const RoleBinding* chosen = find_binding(roles, Role::Main);
    if (!chosen) chosen = &roles.front();
    std::string detail;
    if (auto reason = health_block_reason(chosen->health)) detail = std::move(*reason);
    else if (chosen->attention) detail = chosen->attention->message;
    return {kReadinessWaitingPrinter, chosen->display_name + ": " + detail};
}

std::string device_uri_for_tablets(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return std::string(uri);
    auto authority_begin = scheme_end + 3;
    auto authority_end = uri.find_first_of("/?#", authority_begin);
    if (authority_end == std::string_view::npos) authority_end = uri.size();
    auto at = uri.substr(authority_begin, authority_end - authority_begin).rfind('@');
    if (at == std::string_view::npos) return std::string(uri);
    std::string out(uri.substr(0, authority_begin));
    out.append(uri.substr(authority_begin + at + 1));
    return out;
}

std::string computer_name() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    std::size_t size = static_cast<std::size_t>(std::max(max, 255L)) + 1;
    std::vector<char> buf(size, '\0');
    if (::gethostname(buf.data(), size) == 0) {
        std::string name(buf.data(), strnlen(buf.data(), size));
        if (!name.empty() && is_valid_utf8(name)) return name;
    }
    return "Komputer Kestrova";
}

http::Response get_status(AppState& state, const http::Request&) {
    std::string assistant_id;
    std::uint16_t protocol_version = 1;
    std::uint64_t config_rev = 0;
    std::vector<RoleBinding> roles;
    Readiness readiness;
    {
        // One short hold: the few values the answer needs, not a whole snapshot.
        auto mem = state.state.lock();
        if (!mem) return api_error_response(internal_error(mem.error()));
        assistant_id = (*mem)->assistant_id;
        protocol_version = (*mem)->server.protocol_version;
        config_rev = (*mem)->config_rev;
        roles = (*mem)->roles;
        readiness = compute_readiness(**mem);
    }
    for (auto& r : roles) {
        r.settings.clear();  // never sent; no need to carry it further
        r.port = device_uri_for_tablets(r.port);
    }

    std::string out;
    out.reserve(256 + roles.size() * 512);
    json::Writer w(out);
    w.begin_object();
    w.member("assistantId", assistant_id);
    w.member("name", computer_name());
    w.member("protocolVersion", static_cast<std::uint32_t>(protocol_version));
    w.member("appVersion", kVersion);
    w.member("configRev", config_rev);
    w.member("readiness", readiness.text);
    if (readiness.note) w.member("readinessNote", *readiness.note);
    w.key("printers").begin_array();
    for (const auto& b : roles) write_tablet_role_binding(w, b);
    w.end_array();
    w.key("transports").begin_array().value("wifi").end_array();
    w.member("platform", kPlatform);
    w.end_object();
    return http::Response::json(200, std::move(out));
}

}  // namespace kestrova
