/*
 * Lists this computer's IPv4 addresses through getifaddrs. It keeps the usable ones, tags each
 * with a link kind from /sys entries and name words, sorts them by kind and drops repeats.
 */
#include "discovery/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace kestrova {

namespace {

constexpr std::array<std::string_view, 5> kWifiWords = {"wi-fi", "wifi", "wlan", "wireless", "airport"};
constexpr std::array<std::string_view, 18> kVirtualWords = {
    "utun",   "awdl",      "llw",       "bridge", "vmnet", "vethernet", "hyper-v", "virtualbox", "vmware",
    "tailscale", "zerotier", "tap-windows", "wintun", "wsl", "npcap",  "docker",  "vbox",       "loopback"};

bool usable(std::string_view ip) {
    in_addr a{};
    // Text that does not parse as dotted IPv4 counts as unusable.
    if (inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return false;
    std::uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 127) return false;
    if ((h >> 16) == 0xA9FE) return false;  // 169.254/16
    return h != 0;
}

}  // namespace

std::set<std::string> wifi_devices(const std::filesystem::path& sys_class_net) {
    std::set<std::string> out;
    std::error_code ec;
    // An error while reading the folder ends the walk quietly. A missing folder gives an empty
    // set.
    for (std::filesystem::directory_iterator it(sys_class_net, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e1, e2;
        // A failed exists check counts as absent. Each check has its own error code.
        if (std::filesystem::exists(it->path() / "wireless", e1) || std::filesystem::exists(it->path() / "phy80211", e2))
            out.insert(it->path().filename().string());
    }
    return out;
}

LinkKind link_kind_of(const std::string& adapter, const std::set<std::string>& wifi) {
    if (wifi.contains(adapter)) return LinkKind::Wifi;
    std::string lower = adapter;
    // Lower-casing lets "Wi-Fi" match "wi-fi", and "vEthernet (WSL)" match "vethernet", which is
    // virtual.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    if (std::ranges::any_of(kWifiWords, has)) return LinkKind::Wifi;
    if (std::ranges::any_of(kVirtualWords, has)) return LinkKind::Virtual;
    return LinkKind::Ethernet;
}

std::vector<LinkAddress> usable_addresses(const std::vector<InterfaceAddress>& system, const std::set<std::string>& wifi) {
    std::vector<LinkAddress> list;
    for (const auto& a : system) {
        if (!usable(a.ip)) continue;
        list.push_back({a.ip, link_kind_of(a.adapter, wifi), a.adapter});
    }
    // The order follows LinkKind's numeric values, and the stable sort keeps the system's order
    // within a kind.
    std::ranges::stable_sort(list, {}, [](const LinkAddress& a) { return static_cast<int>(a.kind); });
    std::vector<LinkAddress> out;
    for (auto& a : list)
        if (out.empty() || out.back().ip != a.ip) out.push_back(std::move(a));
    return out;
}

std::vector<LinkAddress> local_addresses() {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return {};
    std::vector<InterfaceAddress> system;
    for (ifaddrs* p = head; p; p = p->ifa_next) {
        // Entries without an address, without a name or of another family, such as IPv6, are
        // skipped.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        system.push_back({p->ifa_name, text});
    }
    // Names and addresses were copied into std::string, so freeing the list leaves them intact.
    freeifaddrs(head);
    return usable_addresses(system, wifi_devices());
}

}  // namespace kestrova
