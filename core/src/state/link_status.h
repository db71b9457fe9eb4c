#pragma once
// Local network addresses and the discovery status of the tablet link, as
// kept in the server status of the shared state.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/device.h"

namespace kestrova {

// One local network address that a tablet can use.
struct LinkAddress {
    std::string ip;  // IPv4, dotted decimal
    LinkKind kind = LinkKind::Ethernet;
    std::string adapter;  // the interface name
    bool operator==(const LinkAddress&) const = default;
};

enum class DiscoveryState : std::uint8_t { Starting, Published, Retrying, Failed };

inline constexpr std::string_view kDiscoveryStateNames[] = {"starting", "published", "retrying", "failed"};
inline std::string_view to_text(DiscoveryState s) { return kDiscoveryStateNames[static_cast<std::size_t>(s)]; }

// Whether a tablet can find this computer. The mDNS announcer writes the
// mdns fields, the UDP responder the udp fields.
struct DiscoveryStatus {
    DiscoveryState mdns = DiscoveryState::Starting;
    std::string mdns_detail;
    DiscoveryState udp = DiscoveryState::Starting;
    std::string udp_detail;
    bool local_network_blocked = false;  // no such permission on Linux: stays false
    bool operator==(const DiscoveryStatus&) const = default;
};

}  // namespace kestrova
