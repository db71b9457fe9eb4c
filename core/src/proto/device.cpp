/*
 * Converts LinkKind to and from its text, its JSON string value and the `link` column. Every path
 * indexes or matches kLinkKindNames by position, so the enumerators and that array must keep the
 * same order.
 */
#include "proto/device.h"

namespace kestrova {

std::string_view to_text(LinkKind k) { return kLinkKindNames[static_cast<std::size_t>(k)]; }

std::expected<LinkKind, std::string> parse_link_kind(std::string_view text) {
    auto k = json::match_variant(text, kLinkKindNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<LinkKind>(*k);
}

json::Result<LinkKind> read_link_kind(const json::Value& v) {
    auto k = json::get_variant(v, kLinkKindNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<LinkKind>(*k);
}

std::string serialize_link_kind(LinkKind k) {
    std::string out;
    json::append_string(out, to_text(k));
    return out;
}

// Both a parse failure and a read failure fall back to Wifi instead of reporting an error, so a
// bad column still yields a kind.
LinkKind link_kind_from_column(std::string_view column) {
    auto v = json::parse(column);
    if (!v) return LinkKind::Wifi;
    auto k = read_link_kind(*v);
    return k ? *k : LinkKind::Wifi;
}

}  // namespace kestrova
