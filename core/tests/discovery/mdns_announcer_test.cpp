/*
 * Tests the mDNS announcer. Each pass() takes addresses from a supplied source and the serving
 * flag and assistant id from the shared AppState. It registers two service types with a daemon
 * reached over the system bus, writes the outcome into the state's discovery status, and returns
 * the pause before the next pass. Name and record building are checked directly. The announcer
 * then runs against a bus path that does not exist, and against a private daemon started per test,
 * which is skipped when none can be started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "discovery/host_name.h"
#include "discovery/mdns_announcer.h"
#include "support/avahi.h"

using namespace kestrova;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// The id's first eight characters, 3f2a9c1e, are what the instance and host names carry.
constexpr const char* kId = "3f2a9c1e-5b7d-4c1a-9e2f-0a1b2c3d4e5f";

// Sets only what the announcer reads: the id its names come from, and the serving flag that
// decides whether anything is announced.
std::unique_ptr<AppState> make_state(bool serving) {
    auto s = std::make_unique<AppState>();
    auto st = s->state.lock();
    (*st)->assistant_id = kId;
    (*st)->server.serving = serving;
    return s;
}

// Returns a copy of the discovery status, so assertions do not keep the state locked while the
// announcer runs.
DiscoveryStatus discovery_of(AppState& s) { return (*s.state.lock())->server.discovery; }

// The addresses the announcer sees, changeable by the test.
struct FakeAddresses {
    std::vector<LinkAddress> list;
    // The returned callable captures this, so the FakeAddresses must outlive the announcer.
    // Changing list between passes changes what the next pass sees.
    MdnsAnnouncer::AddressSource source() {
        return [this] { return list; };
    }
};

}  // namespace

// The instance name keeps the id's first eight characters as written, dashes and case included.
// The host name lower-cases the id, drops dashes and takes eight of what remains, so
// a-b-c-d-e-f-g-h-i-j gives abcdefgh. An all-dash id falls back to a fixed name, and a short id is
// used whole.
TEST(MdnsNames, InstanceAndHostFromTheAssistantId) {
    struct Case {
        std::string id;
        std::string instance;
        std::string host;
    } cases[] = {
        {kId, "Kestrova Assistant (3f2a9c1e)", "kestrova-3f2a9c1e.local."},
        {"3F2A9C1E-AAAA", "Kestrova Assistant (3F2A9C1E)", "kestrova-3f2a9c1e.local."},
        {"a-b-c-d-e-f-g-h-i-j", "Kestrova Assistant (a-b-c-d-)", "kestrova-abcdefgh.local."},
        {"----------", "Kestrova Assistant (--------)", "kestrova-assistant.local."},
        {"ab1", "Kestrova Assistant (ab1)", "kestrova-ab1.local."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mdns_instance_name(c.id), c.instance) << c.id;
        EXPECT_EQ(mdns_host_name(c.id), c.host) << c.id;
    }
}

// The record's host and domain carry no trailing dot. The TXT name is the machine's host name or
// the same fallback. Building fails for the link-local IPv6 address fe80::1 and for an instance
// name longer than 63 bytes.
TEST(MdnsNames, RecordCarriesTypeHostPortAndTxt) {
    auto r = build_mdns_service(kMdnsServiceTypes[1], kId, 1, 47115, {"192.168.1.20"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->type, "_kestrova-assistant._tcp");
    EXPECT_EQ(r->domain, "local");
    EXPECT_EQ(r->host, "kestrova-3f2a9c1e.local");
    EXPECT_EQ(r->port, 47115);
    EXPECT_EQ(r->txt.at("assistantId"), kId);
    EXPECT_EQ(r->txt.at("protocol"), "1");
    EXPECT_EQ(r->txt.at("name"), read_host_name().value_or("kestrova-assistant"));

    EXPECT_FALSE(build_mdns_service(kMdnsServiceTypes[0], kId, 1, 47115, {"fe80::1"}));
    EXPECT_FALSE(make_mdns_record(kMdnsServiceTypes[0], std::string(64, 'x'), "h.local.", {}, 47115, {}))
        << "an instance name over 63 bytes is refused";
}

// With no daemon reachable, every pass fails and the pause doubles from 2 s up to a 30 s cap: 2,
// 4, 8, 16, then 32 capped to 30. The detail is a fixed prefix followed by the error text. The
// failure is not taken as the local network being blocked.
TEST(MdnsAnnouncer, WithoutADaemonRetriesOnAGrowingPause) {
    kestrova::testing::ScopedSystemBus bus("/nonexistent/kestrova-test-bus");
    auto state = make_state(true);
    FakeAddresses addrs{{{"192.168.1.20", LinkKind::Wifi, "wlan0"}}};
    MdnsAnnouncer announcer(*state, addrs.source());

    std::vector<long> pauses;
    for (int i = 0; i < 6; ++i) pauses.push_back(announcer.pass().count());
    EXPECT_EQ(pauses, (std::vector<long>{2, 4, 8, 16, 30, 30}));
    auto d = discovery_of(*state);
    EXPECT_EQ(d.mdns, DiscoveryState::Retrying);
    EXPECT_THAT(d.mdns_detail, HasSubstr("Layanan mDNS tidak dapat dijalankan: "));
    EXPECT_GT(d.mdns_detail.size(), std::string("Layanan mDNS tidak dapat dijalankan: ").size());
    EXPECT_FALSE(d.local_network_blocked);
}

// A pass with only a virtual address waits 2 s and still stores the address list in the state. The
// next pass has a usable address but the server is not serving, and its pause is 4 s, so the pause
// keeps growing across different reasons for waiting.
TEST(MdnsAnnouncer, NothingToAnnounceWaitsWithItsReason) {
    kestrova::testing::ScopedSystemBus bus("/nonexistent/kestrova-test-bus");
    auto state = make_state(true);
    // Only a VPN tunnel: nothing a tablet can use.
    FakeAddresses addrs{{{"10.8.0.2", LinkKind::Virtual, "utun3"}}};
    MdnsAnnouncer announcer(*state, addrs.source());
    EXPECT_EQ(announcer.pass(), 2s);
    EXPECT_EQ(discovery_of(*state).mdns_detail, "Menunggu jaringan: belum ada alamat yang bisa diumumkan");
    EXPECT_EQ((*state->state.lock())->server.addresses, addrs.list) << "the pass refreshes the state's list";

    (*state->state.lock())->server.serving = false;
    addrs.list = {{"192.168.1.20", LinkKind::Wifi, "wlan0"}};
    EXPECT_EQ(announcer.pass(), 4s);
    EXPECT_EQ(discovery_of(*state).mdns, DiscoveryState::Retrying);
    EXPECT_EQ(discovery_of(*state).mdns_detail, "Menunggu server cetak lokal tersedia");
}

// With the lock poisoned, the pass cannot write its status but still returns the growing pause.
TEST(MdnsAnnouncer, APoisonedStateLockOnlySkipsTheWrites) {
    kestrova::testing::ScopedSystemBus bus("/nonexistent/kestrova-test-bus");
    auto state = make_state(true);
    FakeAddresses addrs{{{"192.168.1.20", LinkKind::Wifi, "wlan0"}}};
    MdnsAnnouncer announcer(*state, addrs.source());
    state->state.poison();
    EXPECT_EQ(announcer.pass(), 2s);
    EXPECT_EQ(announcer.pass(), 4s) << "the thread carries on";
}

// Against a real avahi-daemon in a private namespace (loopback only).
class MdnsAnnouncerAvahi : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp skips the test body, so machines without a private daemon do not fail.
    // The bus redirect is created only after the daemon is up, because it points at the daemon's
    // own socket.
    void SetUp() override {
        auto d = kestrova::testing::AvahiDaemon::start();
        if (!d) GTEST_SKIP() << "no private mDNS daemon: " << d.error();
        daemon_ = std::move(*d);
        bus_ = std::make_unique<kestrova::testing::ScopedSystemBus>(daemon_->bus_socket());
    }

    // The resolved lines of a service type, waited for until `want` holds.
    // The daemon confirms its records in its own time (slower on a loaded
    // machine): pass again until the state says published, within a limit.
    static bool published_after_passes(MdnsAnnouncer& announcer, AppState& state, std::chrono::seconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            announcer.pass();
            if (discovery_of(state).mdns == DiscoveryState::Published) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(300ms);
        }
    }

    // Browses repeatedly until the list's emptiness matches want_present. When the limit runs out,
    // it returns the last result anyway, so callers assert on what came back.
    std::vector<std::string> browse_until(const std::string& type, bool want_present, std::chrono::seconds limit = 8s) {
        auto end = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> lines;
        do {
            lines = daemon_->browse(type);
            if (lines.empty() != want_present) return lines;
        } while (std::chrono::steady_clock::now() < end);
        return lines;
    }

    std::unique_ptr<kestrova::testing::AvahiDaemon> daemon_;
    std::unique_ptr<kestrova::testing::ScopedSystemBus> bus_;
};

TEST_F(MdnsAnnouncerAvahi, PublishesBothServicesAndWithdrawsWhenTheServerStops) {
    auto state = make_state(true);
    FakeAddresses addrs{{{"192.168.77.10", LinkKind::Wifi, "wlan0"},
                         {"10.8.0.2", LinkKind::Virtual, "utun3"},
                         {"192.168.77.10", LinkKind::Ethernet, "eth0"}}};
    MdnsAnnouncer announcer(*state, addrs.source());

    // A pass that has registered the services waits 5 s, whether or not the daemon has confirmed
    // them yet.
    EXPECT_EQ(announcer.pass(), 5s);
    auto d = discovery_of(*state);
    if (d.mdns != DiscoveryState::Published) {
        EXPECT_EQ(d.mdns, DiscoveryState::Retrying);
        EXPECT_EQ(d.mdns_detail, "Menunggu pengumuman jaringan pada 192.168.77.10");
    }

    const std::string host = read_host_name().value_or("kestrova-assistant");
    // Each service type must resolve to exactly one line carrying the instance name, host,
    // address, port 47115 and every TXT pair.
    for (std::string type : {"_kestrova-ast._tcp", "_kestrova-assistant._tcp"}) {
        auto lines = browse_until(type, true);
        ASSERT_EQ(lines.size(), 1u) << type;
        EXPECT_THAT(lines[0], AllOf(HasSubstr("Kestrova\\032Assistant\\032\\0403f2a9c1e\\041;" + type + ";local;"),
                                    HasSubstr(";kestrova-3f2a9c1e.local;192.168.77.10;47115;"),
                                    HasSubstr("\"assistantId=" + std::string(kId) + "\""),
                                    HasSubstr("\"protocol=1\""), HasSubstr("\"name=" + host + "\"")));
    }

    // The responder has confirmed by now: the next pass reports it.
    EXPECT_EQ(announcer.pass(), 5s);
    d = discovery_of(*state);
    EXPECT_EQ(d.mdns, DiscoveryState::Published);
    EXPECT_EQ(d.mdns_detail, "Alamat server telah diumumkan di jaringan lokal");

    (*state->state.lock())->server.serving = false;
    // Once serving stops, the next pass withdraws both services, reports the waiting detail and
    // returns a 2 s pause. The browses then wait for both types to vanish.
    EXPECT_EQ(announcer.pass(), 2s);
    EXPECT_FALSE(announcer.announcing());
    EXPECT_EQ(discovery_of(*state).mdns_detail, "Menunggu server cetak lokal tersedia");
    EXPECT_TRUE(browse_until("_kestrova-ast._tcp", false).empty());
    EXPECT_TRUE(browse_until("_kestrova-assistant._tcp", false).empty());
}

// Adding an address makes the announcer register the service again. The detail lists both
// addresses while confirmation is pending.
TEST_F(MdnsAnnouncerAvahi, ANewAddressIsAnnouncedAfresh) {
    auto state = make_state(true);
    FakeAddresses addrs{{{"192.168.77.10", LinkKind::Wifi, "wlan0"}}};
    MdnsAnnouncer announcer(*state, addrs.source());
    announcer.pass();
    ASSERT_FALSE(browse_until("_kestrova-ast._tcp", true).empty());
    ASSERT_TRUE(published_after_passes(announcer, *state));

    addrs.list.push_back({"192.168.77.9", LinkKind::Ethernet, "eth0"});
    EXPECT_EQ(announcer.pass(), 5s);
    auto d = discovery_of(*state);
    if (d.mdns != DiscoveryState::Published) {
        EXPECT_EQ(d.mdns_detail, "Menunggu pengumuman jaringan pada 192.168.77.9, 192.168.77.10");
    }
    // While the service is announced afresh, a browse may still resolve the
    // withdrawn record beside the new one: wait for the one that stays.
    auto lines = browse_until("_kestrova-assistant._tcp", true);
    // Keeps browsing for up to 8 s while more than one line resolves, then requires a single line.
    // Only the shared 192.168.77. prefix is checked, because the record may resolve to either
    // address.
    for (auto end = std::chrono::steady_clock::now() + 8s; lines.size() > 1 && std::chrono::steady_clock::now() < end;)
        lines = browse_until("_kestrova-assistant._tcp", true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(";kestrova-3f2a9c1e.local;192.168.77."));
    EXPECT_TRUE(published_after_passes(announcer, *state));
}

// Stopping the daemon ends the announcer's registration. Passes every 100 ms, up to 50 of them,
// wait for announcing() to turn false. The pass after that fails to reach a daemon and reports
// Retrying with the failure prefix.
TEST_F(MdnsAnnouncerAvahi, ADaemonThatGoesAwayIsRetried) {
    auto state = make_state(true);
    FakeAddresses addrs{{{"192.168.77.10", LinkKind::Wifi, "wlan0"}}};
    MdnsAnnouncer announcer(*state, addrs.source());
    announcer.pass();
    ASSERT_TRUE(announcer.announcing());

    daemon_->stop_avahi();
    // The responder reports its end; the pass after that finds no daemon.
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        std::this_thread::sleep_for(100ms);
        announcer.pass();
        gone = !announcer.announcing();
    }
    ASSERT_TRUE(gone);
    announcer.pass();
    auto d = discovery_of(*state);
    EXPECT_EQ(d.mdns, DiscoveryState::Retrying);
    EXPECT_THAT(d.mdns_detail, HasSubstr("Layanan mDNS tidak dapat dijalankan: "));
}
