// The server under peers that do not play by the rules: framing that never
// ends, trailers too large for the parser, bodies that trickle, and more
// connections than a device needs. Each must end with an answer or a close
// within its timer, with memory and descriptors bounded, while a good client
// is still answered.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A raw client socket from a chosen loopback address, so one test can play
// several devices.
class Peer {
public:
    Peer(std::uint16_t port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

    bool ok() const { return fd_ >= 0; }
    // Sends all of it; false once the server no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // What arrives until the server closes or `within` passes; `closed` tells which.
    std::string read_until_close(std::chrono::milliseconds within, bool& closed) {
        std::string got;
        closed = false;
        auto deadline = Clock::now() + within;
        char buf[4096];
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

http::Router test_routes() {
    http::Router router;
    router.add("GET", "/v1/status", http::Buffered{[](const http::Request&) {
                                                        return http::Response::text(200, "ok");
                                                    },
                                                    nullptr, false});
    // Small bodies read whole, like the tablet registration.
    router.add("POST", "/register", http::Buffered{[](const http::Request& q) {
                                                        return http::Response::text(200, std::to_string(q.body.size()));
                                                    },
                                                    nullptr, true});
    // A body read as it comes, like the photo upload.
    router.add("POST", "/upload",
               http::Streaming{[](const http::Request&, std::shared_ptr<http::Exchange> e) {
                   struct Reader {
                       static void next(std::shared_ptr<http::Exchange> e, std::size_t total) {
                           e->read(30s, [e, total](http::BodyRead r) {
                               using K = http::BodyRead::Kind;
                               if (r.kind == K::data) return next(e, total + r.data.size());
                               if (r.kind == K::end) return e->respond(http::Response::text(200, std::to_string(total)));
                               e->respond(http::Response::text(400, "broken: " + r.error));
                           });
                       }
                   };
                   Reader::next(std::move(e), 0);
               }});
    return router;
}

struct Running {
    HttpServer server;
    std::uint16_t port = 0;
    explicit Running(ServerOptions opt) : server(test_routes(), with_defaults(std::move(opt))) {
        EXPECT_TRUE(server.start());
        auto deadline = Clock::now() + 5s;
        while (server.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        port = server.bound_port();
    }
    static ServerOptions with_defaults(ServerOptions o) {
        o.host = "127.0.0.1";
        if (!o.threads) o.threads = 2;
        return o;
    }
};

int status_of(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

}  // namespace

// Framing outside the body that never ends is cut off at the header limit and
// answered, however much the peer sends; a trailer too large for the parser
// ends the request instead of leaving it hanging.
TEST(HostilePeers, EndlessFramingIsAnsweredAndMemoryStaysBounded) {
    ServerOptions opt;
    opt.body_timeout = 2s;
    Running s(opt);
    ASSERT_NE(s.port, 0);
    struct Case {
        const char* name;
        const char* target;
        std::string start;  // after the header
        char filler;        // sent after `start` until the server stops taking it
    };
    const std::vector<Case> cases = {
        {"chunk size line of zeros", "/register", "", '0'},
        {"chunk extension", "/register", "5;", 'a'},
        {"trailer field", "/register", "1\r\nx\r\n0\r\nX-Trailer: ", 'a'},
        {"chunk extension on a streamed body", "/upload", "4;", 'b'},
        {"trailer on a streamed body", "/upload", "4\r\nabcd\r\n0\r\nX-Trailer: ", 'c'},
    };
    const std::string block(1 << 20, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = resident_bytes();
        std::size_t peak = before;
        Peer p(s.port);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.send(std::string("POST ") + c.target + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           c.start));
        const std::string filler(block.size(), c.filler);
        std::size_t sent = 0;
        const auto started = Clock::now();
        while (sent < (256u << 20) && Clock::now() - started < 20s) {
            if (!p.send(filler)) break;
            sent += filler.size();
            peak = std::max(peak, resident_bytes());
        }
        bool closed = false;
        std::string answer = p.read_until_close(5s, closed);
        peak = std::max(peak, resident_bytes());
        EXPECT_TRUE(status_of(answer) == 400 || closed) << answer.substr(0, 200);
        if (!answer.empty()) {
            EXPECT_EQ(status_of(answer), 400) << answer.substr(0, 200);
        }
        EXPECT_LT(sent, 256u << 20) << "the server kept taking framing";
        EXPECT_LT(peak - before, 64u << 20);
    }
    // A trailer larger than the parser's field table, in one piece, on a
    // streamed body: answered or closed, never left waiting.
    Peer p(s.port);
    ASSERT_TRUE(p.ok());
    std::string big = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\nX-T: " +
                      std::string(70 * 1024, 'z') + "\r\n\r\n";
    p.send(big);
    bool closed = false;
    std::string answer = p.read_until_close(5s, closed);
    EXPECT_TRUE(closed || status_of(answer) == 400) << answer.substr(0, 200);

    // The server still serves.
    Peer good(s.port, "127.0.0.2");
    ASSERT_TRUE(good.send("GET /v1/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(status_of(good.read_until_close(2s, closed)), 200);
}

// A small body that trickles in, one byte just within each wait, still ends
// at the deadline for the whole body.
TEST(HostilePeers, TricklingBodyMeetsItsDeadline) {
    ServerOptions opt;
    opt.body_timeout = 5s;
    opt.buffered_body_deadline = 1500ms;
    Running s(opt);
    Peer p(s.port);
    ASSERT_TRUE(p.send("POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
    const auto started = Clock::now();
    std::string answer;
    bool closed = false;
    for (int i = 0; i < 20 && answer.empty() && !closed; ++i) {
        p.send("a");
        answer = p.read_until_close(300ms, closed);
    }
    EXPECT_EQ(status_of(answer), 408) << answer;
    EXPECT_LT(Clock::now() - started, 3s);
}

// One device cannot take more than its share of connections, and a full
// server refuses at once instead of leaving newcomers waiting.
TEST(HostilePeers, ConnectionsAreCappedPerPeerAndInAll) {
    {
        ServerOptions opt;
        opt.max_connections_per_peer = 4;
        Running s(opt);
        std::vector<Peer> held;
        for (int i = 0; i < 4; ++i) held.emplace_back(s.port, "127.0.0.5");
        // Make sure the server has accepted the four before the fifth arrives.
        for (auto& h : held) {
            ASSERT_TRUE(h.send("GET /v1/status HTTP/1.1\r\nHost: t\r\n\r\n"));
            bool closed = false;
            EXPECT_EQ(status_of(h.read_until_close(300ms, closed)), 200);
        }
        Peer fifth(s.port, "127.0.0.5");
        bool closed = false;
        std::string answer = fifth.read_until_close(2s, closed);
        EXPECT_EQ(status_of(answer), 503) << answer;
        EXPECT_TRUE(closed);
        Peer other(s.port, "127.0.0.6");
        ASSERT_TRUE(other.send("GET /v1/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(status_of(other.read_until_close(2s, closed)), 200);
    }
    {
        ServerOptions opt;
        opt.max_connections = 3;
        Running s(opt);
        std::vector<Peer> held;
        for (int i = 0; i < 3; ++i) {
            held.emplace_back(s.port, ("127.0.2." + std::to_string(i + 1)).c_str());
            ASSERT_TRUE(held.back().send("GET /v1/status HTTP/1.1\r\nHost: t\r\n\r\n"));
            bool closed = false;
            EXPECT_EQ(status_of(held.back().read_until_close(300ms, closed)), 200);
        }
        Peer late(s.port, "127.0.2.9");
        bool closed = false;
        EXPECT_EQ(status_of(late.read_until_close(2s, closed)), 503);
        held.clear();
        // Slots come back when connections end.
        std::string answer;
        for (int i = 0; i < 50 && status_of(answer) != 200; ++i) {
            Peer again(s.port, "127.0.2.9");
            again.send("GET /v1/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
            answer = again.read_until_close(1s, closed);
            if (status_of(answer) != 200) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(status_of(answer), 200);
    }
}

// Started at the soft open-files limit of a desktop session, the server
// raises it, and a good client is answered promptly while 1,100 idle and
// 1,100 trickling connections are held by other devices.
TEST(HostilePeers, GoodClientIsServedWhileThousandsOfConnectionsAreHeld) {
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 6000) GTEST_SKIP() << "hard open-files limit too low here";
    rlimit desktop = rl;
    desktop.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);

    ServerOptions opt;
    Running s(opt);
    ASSERT_NE(s.port, 0);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, rl.rlim_max);

    // Spread over many addresses so that each device stays within its own
    // share: the point is the server holding them all, not refusing them.
    std::vector<Peer> idle, trickling;
    for (int i = 0; i < 1100; ++i) {
        std::string from = "127.0.3." + std::to_string(1 + i % 100);
        idle.emplace_back(s.port, from.c_str());
        ASSERT_TRUE(idle.back().ok());
    }
    for (int i = 0; i < 1100; ++i) {
        std::string from = "127.0.4." + std::to_string(1 + i % 100);
        trickling.emplace_back(s.port, from.c_str());
        ASSERT_TRUE(trickling.back().ok());
        trickling.back().send("POST /register HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\na");
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& t : trickling) t.send("a");
        const auto asked = Clock::now();
        Peer good(s.port, "127.0.0.2");
        ASSERT_TRUE(good.send("GET /v1/status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        bool closed = false;
        EXPECT_EQ(status_of(good.read_until_close(2s, closed)), 200);
        EXPECT_LT(Clock::now() - asked, 2s);
        std::this_thread::sleep_for(300ms);
    }
    idle.clear();
    trickling.clear();
    s.server.stop();
    ::setrlimit(RLIMIT_NOFILE, &rl);
}
