/*
 * Tests the UDP discovery responder. It listens on one port and answers a fixed request line with
 * a compact JSON description built from AppState. It also records in the state whether its socket
 * is open. Reply formatting and the sender filter are checked directly. The responder itself runs
 * on its own thread inside a private network namespace, and ask() sends from the namespace's added
 * addresses. Tests skip when no namespace can be made.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "discovery/host_name.h"
#include "discovery/udp_discovery.h"
#include "support/avahi.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "3f2a9c1e-5b7d-4c1a-9e2f-0a1b2c3d4e5f";

// The id and config_rev 7 are echoed in the reply. serving decides whether requests are answered
// at all.
std::unique_ptr<AppState> make_state(bool serving) {
    auto s = std::make_unique<AppState>();
    auto st = s->state.lock();
    (*st)->assistant_id = kId;
    (*st)->config_rev = 7;
    (*st)->server.serving = serving;
    return s;
}

// Builds an IPv4 socket address with the port in network byte order. An unparsable ip leaves the
// value-initialised zero address.
sockaddr_in v4(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

DiscoveryStatus discovery_of(AppState& s) { return (*s.state.lock())->server.discovery; }

// Polls every 10 ms until cond holds or the limit passes. It then checks once more, so a condition
// that became true during the last sleep still counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// got is set only when a datagram arrived. from records the replying socket's address, so the test
// can check the reply's source port.
struct Answer {
    bool got = false;
    std::string text;
    sockaddr_in from{};
};

// Sends one datagram from `source` (an address of the namespace, ephemeral
// port) to the responder and waits briefly for an answer on the same socket.
Answer ask(const char* source, std::string_view payload, std::uint16_t port, std::uint16_t* sent_from_port = nullptr) {
    Answer a;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src = v4(source, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ADD_FAILURE() << "cannot bind " << source;
        if (fd >= 0) close(fd);
        return a;
    }
    socklen_t len = sizeof src;
    // Reads back the ephemeral port the kernel assigned, so a test can confirm the request left
    // from a nonzero port.
    getsockname(fd, reinterpret_cast<sockaddr*>(&src), &len);
    if (sent_from_port) *sent_from_port = ntohs(src.sin_port);
    sockaddr_in to = v4(source, port);  // the responder listens on every address
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // Waits at most 400 ms. Silence counts as no answer, which is how refused requests are
    // detected.
    if (::poll(&p, 1, 400) == 1) {
        char buf[2048];
        socklen_t flen = sizeof a.from;
        // Reads a single datagram of up to 2048 bytes; a longer UDP reply would be truncated at
        // that size.
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a.from), &flen);
        if (n >= 0) {
            a.got = true;
            a.text.assign(buf, std::size_t(n));
        }
    }
    close(fd);
    return a;
}

// A namespace with the test's sender addresses on its loopback, and the
// responder running inside it on its own thread.
class UdpDiscoveryTest : public ::testing::Test {
protected:
    static constexpr std::uint16_t kPort = 47115;  // free: the namespace is private

    void SetUp() override {
        auto ns = kestrova::testing::NetworkNamespace::create();
        if (!ns) GTEST_SKIP() << "no private network namespace: " << ns.error();
        ns_ = std::move(*ns);
        for (const char* ip : {"192.168.1.20", "172.31.255.254", "169.254.3.4", "10.1.2.3", "172.32.0.1", "203.0.113.5"})
            ASSERT_TRUE(ns_->add_address(ip)) << ip;
    }

    // The fixture keeps the state: the responder's thread reads it until TearDown.
    AppState& start(std::unique_ptr<AppState> state) {
        // The fixture takes the state first, because the thread reads it through responder_ until
        // TearDown. The thread enters the namespace before run(), so the responder binds inside
        // it. If it cannot enter, the process aborts, since no test could go on.
        state_ = std::move(state);
        responder_ = std::make_unique<UdpDiscovery>(*state_, kPort);
        thread_ = std::thread([this] {
            if (!ns_->enter_on_this_thread()) std::abort();
            responder_->run();
        });
        return *state_;
    }

    void TearDown() override {
        // stop() is called before join so that run() can return and the join completes.
        if (responder_) responder_->stop();
        if (thread_.joinable()) thread_.join();
    }

    std::unique_ptr<kestrova::testing::NetworkNamespace> ns_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<UdpDiscovery> responder_;
    std::thread thread_;
};

}  // namespace

// Keys come in ascending order with no spaces, and quotes inside the name are escaped with a
// backslash.
TEST(DiscoveryReply, KeysInAscendingOrderCompact) {
    EXPECT_EQ(discovery_reply_json(kId, 7, "booth \"A\"", 47115, 1),
              std::string(R"({"assistantId":")") + kId +
                  R"(","configRev":7,"name":"booth \"A\"","port":47115,"protocolVersion":1,"service":"kestrova-assistant"})");
}

TEST(DiscoverySender, PrivateLinkLocalAndLoopbackOnly) {
    struct Case {
        const char* ip;
        std::uint16_t port;
        bool accepted;
    } cases[] = {
        {"192.168.1.20", 5000, true},   {"10.0.0.1", 5000, true},       {"127.0.0.1", 5000, true},
        {"172.16.0.1", 5000, true},     {"172.31.255.254", 5000, true}, {"169.254.3.4", 5000, true},
        {"172.15.255.255", 5000, false}, {"172.32.0.1", 5000, false},   {"203.0.113.5", 5000, false},
        {"192.169.0.1", 5000, false},   {"11.0.0.1", 5000, false},      {"224.0.0.251", 5000, false},
        {"0.0.0.0", 5000, false},       {"255.255.255.255", 5000, false},
        {"192.168.1.20", 0, false},  // nowhere to answer
    };
    for (const auto& c : cases) EXPECT_EQ(discovery_sender_accepted(v4(c.ip, c.port)), c.accepted) << c.ip << ":" << c.port;
}

// The request line matches case-sensitively and must be complete. Extra text after it, such as a
// tablet tag, is still answered. Each answer must equal the reply built from the host name or its
// fallback and must come from port 47115.
TEST_F(UdpDiscoveryTest, AnswersAcceptedSendersByteForByteAndIgnoresTheRest) {
    AppState& state = start(make_state(true));
    ASSERT_TRUE(wait_for([&] { return discovery_of(state).udp == DiscoveryState::Published; }));
    EXPECT_EQ(discovery_of(state).udp_detail, "Menjawab pencarian tablet di UDP 47115");

    const std::string name = read_host_name().value_or("Komputer Kestrova");
    const std::string reply = std::string(R"({"assistantId":")") + kId + R"(","configRev":7,"name":")" + name +
                              R"(","port":47115,"protocolVersion":1,"service":"kestrova-assistant"})";
    struct Case {
        const char* source;
        std::string payload;
        bool answered;
    } cases[] = {
        {"192.168.1.20", "KESTROVA-DISCOVER/1", true},
        {"192.168.1.20", "KESTROVA-DISCOVER/1 tablet=booth-2", true},
        {"172.31.255.254", "KESTROVA-DISCOVER/1", true},
        {"169.254.3.4", "KESTROVA-DISCOVER/1", true},
        {"127.0.0.1", "KESTROVA-DISCOVER/1", true},
        {"10.1.2.3", "KESTROVA-DISCOVER/1", true},
        {"192.168.1.20", "kestrova-discover/1", false},
        {"192.168.1.20", "KESTROVA-DISCOVER/", false},  // 18 bytes
        {"192.168.1.20", "", false},
        {"172.32.0.1", "KESTROVA-DISCOVER/1", false},
        {"203.0.113.5", "KESTROVA-DISCOVER/1", false},
    };
    std::string helper;
    for (const auto& c : cases) {
        ns_->run_inside([&] {
            std::uint16_t sent_from = 0;
            Answer a = ask(c.source, c.payload, kPort, &sent_from);
            EXPECT_EQ(a.got, c.answered) << c.source << " " << c.payload;
            if (a.got && c.answered) {
                EXPECT_EQ(a.text, reply);
                EXPECT_EQ(ntohs(a.from.sin_port), kPort);  // sent from the responder's socket
                EXPECT_NE(sent_from, 0);
            }
        });
    }
    // Refused requests change nothing.
    EXPECT_EQ(discovery_of(state).udp, DiscoveryState::Published);
}

// While not serving, the responder still opens its port and reports Published, but drops requests.
// Setting serving in the state makes the next request answered without restarting the responder.
TEST_F(UdpDiscoveryTest, SilentWhileTheServerIsNotServing) {
    AppState& state = start(make_state(false));
    ASSERT_TRUE(wait_for([&] { return discovery_of(state).udp == DiscoveryState::Published; }));
    ns_->run_inside([&] { EXPECT_FALSE(ask("192.168.1.20", "KESTROVA-DISCOVER/1", kPort).got); });
    EXPECT_EQ(discovery_of(state).udp, DiscoveryState::Published);

    (*state.state.lock())->server.serving = true;
    ns_->run_inside([&] { EXPECT_TRUE(ask("192.168.1.20", "KESTROVA-DISCOVER/1", kPort).got); });
}

// A socket in the namespace holds 47115 before the responder starts. Its bind fails, the detail
// carries the OS error, and the state is Retrying. After the holder closes, the retry about 2 s
// later succeeds, hence the 4 s limit.
TEST_F(UdpDiscoveryTest, PortHeldByAnotherSocketIsRetried) {
    int holder = -1;
    ns_->run_inside([&] {
        holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = v4("0.0.0.0", kPort);
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    });
    AppState& state = start(make_state(true));
    ASSERT_TRUE(wait_for([&] { return discovery_of(state).udp == DiscoveryState::Retrying; }));
    EXPECT_EQ(discovery_of(state).udp_detail, "UDP 47115 belum bisa dibuka: Address already in use (os error 98)");

    // Freed, the next attempt (2 s later) opens it.
    close(holder);
    EXPECT_TRUE(wait_for([&] { return discovery_of(state).udp == DiscoveryState::Published; }, 4s));
}
