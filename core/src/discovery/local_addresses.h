#pragma once
// The local IPv4 addresses at which a tablet can reach this computer, each
// with its kind of link (Wi-Fi, wired, virtual) and interface name.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "proto/snapshot.h"

namespace kestrova {

// One IPv4 address of one interface, as the system lists them.
struct InterfaceAddress {
    std::string adapter;
    std::string ip;  // dotted decimal
};

// The interfaces that are Wi-Fi devices: those with a `wireless` or
// `phy80211` entry in their folder under `sys_class_net` (/sys/class/net).
std::set<std::string> wifi_devices(const std::filesystem::path& sys_class_net = "/sys/class/net");

// The kind of an interface: Wi-Fi when it is a Wi-Fi device or its
// lower-cased name holds a Wi-Fi word; else virtual when the name holds a
// virtual word; else ethernet. Wi-Fi words win over virtual words.
LinkKind link_kind_of(const std::string& adapter, const std::set<std::string>& wifi);

// The usable list from the system's list: loopback (127/8), link-local
// (169.254/16) and 0.0.0.0 left out, sorted by kind (Wi-Fi, ethernet,
// virtual; addresses of one kind keep the system's order), and an address
// equal to the one right before it dropped.
std::vector<LinkAddress> usable_addresses(const std::vector<InterfaceAddress>& system,
                                          const std::set<std::string>& wifi);

// The list for this computer now; empty when the interface list cannot be
// read. Reads /sys and the interface list: call it without holding a lock.
std::vector<LinkAddress> local_addresses();

}  // namespace kestrova
