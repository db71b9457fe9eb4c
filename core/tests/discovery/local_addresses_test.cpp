/*
 * Tests how network adapters are classified and filtered before their addresses are announced.
 * wifi_devices reads a /sys-style tree to build the set of Wi-Fi adapters, and link_kind_of
 * consults that set before looking for words in the name. usable_addresses uses those kinds to
 * drop unusable IPv4 addresses and order the rest. The host-name helpers that check UTF-8 and cut
 * by character are covered too.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "discovery/host_name.h"
#include "discovery/local_addresses.h"
#include "support/temp_dir.h"

using namespace kestrova;

// The cases fix the order of decisions. Membership in the Wi-Fi set wins, then a Wi-Fi word in the
// lower-cased name, then a virtual word; anything else is Ethernet. wifi-bridge0 shows that the
// Wi-Fi word is checked before the virtual one.
TEST(LinkKind, ByWifiDeviceThenWordsWifiBeforeVirtual) {
    const std::set<std::string> wifi = {"wlp2s0", "en0"};
    struct Case {
        const char* adapter;
        LinkKind kind;
    } cases[] = {
        {"en0", LinkKind::Wifi},           // a Wi-Fi device by its /sys entry
        {"wlp2s0", LinkKind::Wifi},        // ditto, although no word matches
        {"eth0", LinkKind::Ethernet},      // no device entry, no word
        {"enp3s0", LinkKind::Ethernet},
        {"wlan0", LinkKind::Wifi},         // by its name alone
        {"WLAN1", LinkKind::Wifi},         // words compare lower-cased
        {"utun3", LinkKind::Virtual},
        {"bridge100", LinkKind::Virtual},
        {"docker0", LinkKind::Virtual},
        {"tailscale0", LinkKind::Virtual},
        {"wifi-bridge0", LinkKind::Wifi},  // a Wi-Fi word beats a virtual word
        {"veth1234", LinkKind::Ethernet},  // "vethernet" is not a substring of it
    };
    for (const auto& c : cases) EXPECT_EQ(link_kind_of(c.adapter, wifi), c.kind) << c.adapter;
}

// An adapter counts as Wi-Fi when its directory holds a wireless or phy80211 entry. eth0 has only
// statistics and is left out. A missing root gives an empty set, not an error.
TEST(LinkKind, WifiDevicesComeFromWirelessOrPhyEntries) {
    kestrova::testing::TempDir sys;
    std::filesystem::create_directories(sys / "wlp2s0/wireless");
    std::filesystem::create_directories(sys / "wlx00c0ca/phy80211");
    std::filesystem::create_directories(sys / "eth0/statistics");
    EXPECT_EQ(wifi_devices(sys.path()), (std::set<std::string>{"wlp2s0", "wlx00c0ca"}));
    EXPECT_TRUE(wifi_devices(sys / "missing").empty());
}

TEST(UsableAddresses, LeavesOutLoopbackLinkLocalAndZeroThenSortsByKind) {
    std::vector<InterfaceAddress> system = {
        {"lo", "127.0.0.1"},       {"utun3", "10.8.0.2"},     {"eth0", "192.168.0.5"},
        {"eth1", "169.254.10.20"}, {"wlan0", "192.168.1.20"}, {"eth2", "0.0.0.0"},
        {"eth3", "not an address"},
    };
    std::vector<LinkAddress> want = {
        {"192.168.1.20", LinkKind::Wifi, "wlan0"},
        {"192.168.0.5", LinkKind::Ethernet, "eth0"},
        {"10.8.0.2", LinkKind::Virtual, "utun3"},
    };
    EXPECT_EQ(usable_addresses(system, {}), want);
}

TEST(UsableAddresses, DropsAnAddressEqualToTheOneRightBeforeIt) {
    // After sorting: eth0 .5, eth1 .5 (dropped), eth2 .7, docker0 .5 (kept:
    // its neighbour before it is .7).
    std::vector<InterfaceAddress> system = {
        {"docker0", "192.168.0.5"}, {"eth0", "192.168.0.5"}, {"eth1", "192.168.0.5"}, {"eth2", "192.168.0.7"}};
    std::vector<LinkAddress> want = {
        {"192.168.0.5", LinkKind::Ethernet, "eth0"},
        {"192.168.0.7", LinkKind::Ethernet, "eth2"},
        {"192.168.0.5", LinkKind::Virtual, "docker0"},
    };
    EXPECT_EQ(usable_addresses(system, {}), want);
}

// Runs against the real machine, so it checks only properties of each listed address: no loopback,
// no link-local and no IPv6 (a colon). An empty list passes.
TEST(UsableAddresses, ThisMachineListsOnlyUsableIpv4) {
    for (const auto& a : local_addresses()) {
        EXPECT_FALSE(a.ip.starts_with("127.")) << a.ip;
        EXPECT_FALSE(a.ip.starts_with("169.254.")) << a.ip;
        EXPECT_EQ(a.ip.find(':'), std::string::npos) << a.ip;
    }
}

// is_valid_utf8 rejects bad lead bytes, truncated sequences, overlong forms and surrogates.
// first_chars counts characters, not bytes, and returns short input whole. With a limit of 2 over
// three two-byte characters it returns four bytes.
TEST(HostName, Utf8CheckAndCharacterCut) {
    EXPECT_TRUE(is_valid_utf8("booth-mac.local"));
    EXPECT_TRUE(is_valid_utf8("kamera-\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("bad\xFF"));
    EXPECT_FALSE(is_valid_utf8("cut\xC3"));              // sequence runs past the end
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));             // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));         // surrogate
    EXPECT_EQ(first_chars("3f2a9c1e-77aa", 8), "3f2a9c1e");
    EXPECT_EQ(first_chars("abc", 8), "abc");
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");  // never splits a character
}
