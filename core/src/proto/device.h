#pragma once
// Paired tablets and the kinds of network link.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"

namespace kestrova {

enum class LinkKind : std::uint8_t { Wifi, Ethernet, Virtual };

inline constexpr std::string_view kLinkKindNames[] = {"wifi", "ethernet", "virtual"};

std::string_view to_text(LinkKind k);
// The kind whose text equals `text` exactly, else
// "unknown variant `x`, expected one of `wifi`, `ethernet`, `virtual`".
std::expected<LinkKind, std::string> parse_link_kind(std::string_view text);
json::Result<LinkKind> read_link_kind(const json::Value& v);
// The kind's JSON text ("\"wifi\""), as kept in the `link` column of `devices`.
std::string serialize_link_kind(LinkKind k);
// Reads a `link` column: a JSON string holding a kind's text, blanks around
// it allowed. Anything else (a bare word, an unknown text, more after the
// value) gives `Wifi`.
LinkKind link_kind_from_column(std::string_view column);

// A registered tablet and its presence.
struct PairedDevice {
    std::string device_id;
    std::string name;
    std::string last_ip;
    LinkKind link = LinkKind::Wifi;
    bool online = false;  // worked out from last_seen_ms when the snapshot is built
    std::int64_t last_seen_ms = 0;
    bool operator==(const PairedDevice&) const = default;
};

}  // namespace kestrova
