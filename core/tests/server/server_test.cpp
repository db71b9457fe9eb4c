// The HTTP server over real sockets on 127.0.0.1: routing, HEAD, the body
// limit, 100-continue, connection limits, the bind retry schedule, and the
// hooks for streamed bodies and websocket upgrades.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "fixture_routes.h"
#include "server_fixture.h"
#include "state/warnings.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class Server : public ServerFixture {};

// The descriptor of this process's listening socket on a port of 127.0.0.1.
int listening_fd(std::uint16_t port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t olen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen) != 0) continue;
        if (listening && ntohs(a.sin_port) == port) return fd;
    }
    return -1;
}

const std::string kRegisterBody = R"({"deviceId":"tab-1","deviceName":"Booth 1"})";

}  // namespace

TEST_F(Server, RoutesAnswer404And405WithAllowAndHeadLikeGet) {
    start();
    struct Case {
        std::string method, target;
        int status;
        std::optional<std::string> allow;
    };
    const Case cases[] = {
        {"GET", "/v2/anything", 404, std::nullopt},
        {"GET", "/v1/status/", 404, std::nullopt},
        {"GET", "/", 404, std::nullopt},
        {"POST", "/v1/status", 405, "GET,HEAD"},
        {"DELETE", "/v1/status", 405, "GET,HEAD"},
        {"GET", "/v1/devices/register", 405, "POST"},
        // The websocket route works only as GET: HEAD is refused like POST,
        // and neither lists HEAD as allowed.
        {"POST", "/v1/events", 405, "GET"},
        {"HEAD", "/v1/events", 405, "GET"},
        {"GET", "/v1/status?x=1", 200, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = request(port_, c.method, c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("Allow"), c.allow);
        if (c.status != 200) {
            EXPECT_EQ(r->body, "");
        }
    }

    auto get = request(port_, "GET", "/v1/status");
    auto head = request(port_, "HEAD", "/v1/status");
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), "application/json");
    EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
}

TEST_F(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    start();
    Client c(port_);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send("GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(c.closed_by_peer(2s));
}

TEST_F(Server, BodyAtTheLimitIsReadAndOneByteMoreIsRefused) {
    start({}, [this](http::Router& r) { add_fixture_routes(r, *state_); });
    std::string at_limit(http::kBodyLimit, ' ');
    auto ok = request(port_, "POST", "/test/length", {}, at_limit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    EXPECT_EQ(ok->body, std::to_string(http::kBodyLimit));

    std::string over = at_limit + " ";
    auto refused = request(port_, "POST", "/test/length", {}, over);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_THAT(refused->body, StartsWith("Failed to buffer the request body"));

    // The same limit for a chunked body, which announces no length.
    Client c(port_);
    ASSERT_TRUE(c.send("POST /test/length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(1 << 20, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    bool sent = true;
    for (std::size_t total = 0; total <= http::kBodyLimit && sent; total += chunk.size())
        sent = c.send(size_line + chunk + "\r\n");
    auto chunked = c.read_response();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);
}

TEST_F(Server, ExpectContinueGetsInterimAnswerBeforeTheBody) {
    start();
    Client c(port_);
    ASSERT_TRUE(c.send("POST /v1/devices/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: " +
                       std::to_string(kRegisterBody.size()) + "\r\n\r\n"));
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send(kRegisterBody));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Server, SilentAndHalfHeaderClientsAreDropped) {
    ServerOptions opt;
    opt.idle_timeout = 300ms;
    opt.header_timeout = 300ms;
    start(opt);
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"half a header", "GET /v1/status HTTP/1.1\r\nHost: x\r\n"},
        {"a header trickled one byte at a time", "G"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        ASSERT_TRUE(client.connected());
        auto begin = std::chrono::steady_clock::now();
        if (!c.sent.empty()) {
            ASSERT_TRUE(client.send(c.sent));
        }
        if (c.sent == "G") {
            // Each byte arrives before a per-read limit would run out; the
            // header limit counts from the first byte.
            for (char ch : std::string("ET /v1/status HTTP/1.1\r\n")) {
                std::this_thread::sleep_for(30ms);
                if (!client.send(std::string(1, ch))) break;
            }
        }
        EXPECT_TRUE(client.closed_by_peer(3s));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        EXPECT_EQ(client.pending(), "") << "dropped without an answer";
    }
    // The server still serves.
    auto r = request(port_, "GET", "/v1/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Server, ManyTricklingHeadersAreAllCutAtTheirDeadline) {
    // The deadline may pass just between two reads of a header, when no read
    // is pending; each such connection must still be cut, however its bytes
    // keep coming. The moment is a matter of timing, so many connections
    // trickle at once, in a few rounds.
    ServerOptions opt;
    opt.header_timeout = 40ms;
    start(opt);
    const std::string header = "GET /v1/status HTTP/1.1\r\nX-Slow: " + std::string(1500, 'a');
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 30; ++i) {  // within the 32 connections one address may hold
            clients.push_back(std::make_unique<Client>(port_));
            ASSERT_TRUE(clients.back()->connected());
        }
        std::vector<bool> cut(clients.size(), false);
        for (char byte : header) {
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (!cut[i]) cut[i] = !clients[i]->send(std::string(1, byte));
            std::this_thread::sleep_for(200us);
        }
        for (std::size_t i = 0; i < clients.size(); ++i)
            EXPECT_TRUE(cut[i] || clients[i]->closed_by_peer(2s)) << "connection " << i << " was never cut";
    }
}

TEST_F(Server, MalformedRequestIsAnswered400AndClosed) {
    start();
    Client c(port_);
    ASSERT_TRUE(c.send("GET /v1/status HTTP/1.1\r\nBad Header Line\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_peer(3s));
}

TEST_F(Server, BusyPortIsRetriedOnTheDoublingScheduleAndServingThatEndsIsRebound) {
    // Hold a port with a plain listener.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);

    std::mutex m;
    std::vector<long> waits;
    ServerOptions opt;
    opt.port = port;
    opt.host = "127.0.0.1";
    opt.retry_time_divisor = 100;  // 2 s become 20 ms; the schedule stays as it is
    opt.on_retry_wait = [&](std::chrono::milliseconds d) {
        std::lock_guard g(m);
        waits.push_back(d.count());
    };
    ApiServer server(*state_, build_router(*state_), opt);
    ASSERT_TRUE(server.start());

    auto warnings = [&] { return (*state_->state.lock())->warnings; };
    auto serving = [&] { return (*state_->state.lock())->server.serving; };
    ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
    EXPECT_THAT(warnings(), ElementsAre(fmt::format(
                                "Server lokal: Port {} belum tersedia. Tutup Assistant lain jika sedang terbuka. "
                                "Address already in use (os error 98)",
                                port)));
    EXPECT_FALSE(serving());

    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(m);
        return waits.size() >= 7;
    }));
    {
        std::lock_guard g(m);
        EXPECT_THAT(std::vector<long>(waits.begin(), waits.begin() + 7),
                    ElementsAre(2000, 4000, 8000, 16000, 30000, 30000, 30000));
    }
    EXPECT_THAT(warnings(), ::testing::SizeIs(1)) << "replaced, never a second one";

    ::close(blocker);
    ASSERT_TRUE(eventually([&] { return serving(); }, 5s));
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(server.bound_port(), port);
    auto r = request(port, "GET", "/v1/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // Serving that ends with an error (the listener shut down under the
    // server) is retried from a 2 s wait, and the rebind clears the warning.
    int listener = listening_fd(port);
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);
    ASSERT_TRUE(eventually([&] {
        auto w = warnings();
        return !w.empty() && w[0].starts_with("Server lokal: Koneksi berhenti; ");
    }));
    EXPECT_THAT(warnings(), ElementsAre(fmt::format(
                                "Server lokal: Koneksi berhenti; mencoba membuka kembali port {}. Invalid argument (os error 22)",
                                port)));
    ASSERT_TRUE(eventually([&] { return serving() && warnings().empty(); }));
    {
        std::lock_guard g(m);
        EXPECT_EQ(waits.back(), 2000);
    }
    EXPECT_EQ(request(port, "GET", "/v1/status")->status, 200);

    server.stop();
    EXPECT_FALSE(serving());
}

TEST_F(Server, WarningShowsThePortAsAPlainNumber) {
    // A host that cannot be bound stands in for the product's busy port 47115.
    ServerOptions opt;
    opt.port = 47115;
    opt.host = "192.0.2.1";  // not an address of this machine
    opt.retry_time_divisor = 1000;
    ApiServer server(*state_, build_router(*state_), opt);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually([&] { return !(*state_->state.lock())->warnings.empty(); }));
    auto w = (*state_->state.lock())->warnings;
    ASSERT_EQ(w.size(), 1u);
    EXPECT_THAT(w[0], StartsWith("Server lokal: Port 47115 belum tersedia. Tutup Assistant lain jika sedang terbuka. "));
    EXPECT_THAT(w[0], HasSubstr("Cannot assign requested address (os error 99)"));
}

TEST_F(Server, StreamingRouteReadsTheBodyInChunksAndTimesOutAStalledOne) {
    ServerOptions opt;
    start(opt, [this](http::Router& r) { add_fixture_routes(r, *state_); });

    // A whole body, announced with 100-continue, arrives in pieces and is hashed.
    std::string body(3 * 1024 * 1024 + 17, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Client c(port_);
    ASSERT_TRUE(c.send("POST /test/stream HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send(body));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto chunks = std::stoul(r->body.substr(r->body.find(' ') + 1));
    EXPECT_EQ(r->body.substr(0, r->body.find(' ')), sha256_hex(body));
    EXPECT_GT(chunks, 1u);

    // The next request on the same connection gets its own answer, not the
    // late second answer of the first exchange.
    ASSERT_TRUE(c.send("POST /test/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nab"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.send("cdef"));
    auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, sha256_hex("abcdef") + " 2");

    // A body that stops coming: the handler's own timeout answer reaches the client.
    Client stalled(port_);
    ASSERT_TRUE(stalled.send("POST /test/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    auto t = stalled.read_response();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 408);
    EXPECT_TRUE(stalled.closed_by_peer(5s)) << "the unread rest of the body closes the connection";

    // The body limit holds for streamed bodies too.
    Client big_client(port_);
    ASSERT_TRUE(big_client.send("POST /test/stream HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(http::kBodyLimit + 1) + "\r\n\r\n"));
    auto big = big_client.read_response();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);

    // A chunked body counts against the limit across all of its reads, though
    // no one chunk and no one read comes near it.
    Client chunked_client(port_);
    ASSERT_TRUE(chunked_client.send("POST /test/stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = fmt::format("{:x}\r\n", 1 << 20) + std::string(1 << 20, 'c') + "\r\n";
    for (std::size_t sent = 0; sent <= http::kBodyLimit; sent += 1 << 20) ASSERT_TRUE(chunked_client.send(chunk));
    ASSERT_TRUE(chunked_client.send("0\r\n\r\n"));
    auto chunked = chunked_client.read_response();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413) << chunked->body;
}

namespace {

// Reads a streamed body with read_some, each next read asked for either from
// inside the previous read's callback or from a thread of the blocking pool;
// the first two reads may wait 5 s, every later one 300 ms.
struct LimitReader : std::enable_shared_from_this<LimitReader> {
    std::shared_ptr<http::Exchange> exchange;
    bool from_pool = false;
    std::array<char, 4096> buf{};
    Sha256 sha;
    int reads = 0;

    void next() {
        const auto limit = reads < 2 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(300);
        exchange->read_some(buf, limit, [self = shared_from_this()](http::BodyRead r) {
            using Kind = http::BodyRead::Kind;
            self->reads++;
            if (r.kind == Kind::data) {
                self->sha.update(self->buf.data(), r.size);
                if (!self->from_pool) return self->next();
                return self->exchange->run_blocking([self] { self->next(); });
            }
            if (r.kind == Kind::end) return self->exchange->respond(http::Response::text(200, self->sha.finish_hex()));
            if (r.kind == Kind::timeout)
                return self->exchange->respond(http::Response::text(408, "stalled at read " + std::to_string(self->reads)));
            self->exchange->respond(http::Response::text(400, r.error));
        });
    }
};

}  // namespace

TEST_F(Server, EachBodyReadKeepsItsOwnLimitWhereverItIsAskedFrom) {
    start({}, [](http::Router& r) {
        r.add("POST", "/test/limits", http::Streaming{[](const http::Request& req, std::shared_ptr<http::Exchange> ex) {
                  auto reader = std::make_shared<LimitReader>();
                  reader->exchange = std::move(ex);
                  reader->from_pool = req.header("X-From-Pool") != nullptr;
                  reader->next();
              }});
    });
    for (const bool from_pool : {false, true}) {
        SCOPED_TRACE(from_pool ? "reads asked for from the pool" : "reads asked for from the callback");
        const std::string head = std::string("POST /test/limits HTTP/1.1\r\nHost: x\r\n") +
                                 (from_pool ? "X-From-Pool: 1\r\n" : "");

        // A whole body in many reads, each one asked for after the last.
        std::string body(100 * 1024 + 5, 'x');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
        Client whole(port_);
        ASSERT_TRUE(whole.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        auto ok = whole.read_response();
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200);
        EXPECT_EQ(ok->body, sha256_hex(body));

        // Two reads that may wait 5 s, then one of 300 ms that gets nothing:
        // the shorter limit of the later read holds, not the earlier deadline.
        Client stalled(port_);
        ASSERT_TRUE(stalled.send(head + "Content-Length: 100\r\n\r\nab"));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(stalled.send("cd"));
        const auto t0 = std::chrono::steady_clock::now();
        auto t = stalled.read_response();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->status, 408);
        EXPECT_EQ(t->body, "stalled at read 3");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
}

namespace {

// Reads a streamed body with read_some_when_ready, every read limited to
// 300 ms, counting how often its buffer is asked for; answers with what it
// read and that count once the body stops coming.
struct ReadyReader : std::enable_shared_from_this<ReadyReader> {
    std::shared_ptr<http::Exchange> exchange;
    std::atomic<int>* asked = nullptr;
    std::array<char, 4096> buf{};
    std::string body;

    void next() {
        exchange->read_some_when_ready(
            [self = shared_from_this()](std::size_t arrived) {
                ++*self->asked;
                EXPECT_GT(arrived, 0u);
                return std::span<char>(self->buf);
            },
            300ms * kSlowdown,
            [self = shared_from_this()](http::BodyRead r) {
                if (r.kind == http::BodyRead::Kind::data) {
                    self->body.append(self->buf.data(), r.size);
                    return self->next();
                }
                self->exchange->respond(http::Response::text(
                    r.kind == http::BodyRead::Kind::timeout ? 408 : 400, self->body + " " + std::to_string(*self->asked)));
            });
    }
};

}  // namespace

TEST_F(Server, AReadThatWaitsAsksForItsBufferOnlyOnceBytesArrive) {
    std::atomic<int> asked{0};
    start({}, [&asked](http::Router& r) {
        r.add("POST", "/test/ready", http::Streaming{[&asked](const http::Request&, std::shared_ptr<http::Exchange> ex) {
                  auto reader = std::make_shared<ReadyReader>();
                  reader->exchange = std::move(ex);
                  reader->asked = &asked;
                  reader->next();
              }});
    });
    const struct {
        const char* framing;
        std::string header, first, second;
    } cases[] = {
        {"length", "Content-Length: 100\r\n", "ab", "cd"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n", "2\r\ncd\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing);
        asked = 0;
        Client client(port_);
        ASSERT_TRUE(client.send("POST /test/ready HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n" + c.first));
        ASSERT_TRUE(eventually([&] { return asked == 1; })) << asked;
        // The next read waits for the client without a buffer.
        std::this_thread::sleep_for(150ms * kSlowdown);
        EXPECT_EQ(asked, 1);
        ASSERT_TRUE(client.send(c.second));
        // Then nothing more: the read that waits runs out after its own
        // limit, still without having asked for a buffer.
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->body, "abcd 2");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms * kSlowdown);
    }
}

TEST_F(Server, UpgradeRouteHandsOverAWebsocket) {
    start({}, [this](http::Router& r) { add_fixture_routes(r, *state_); });
    Client c(port_);
    ASSERT_TRUE(c.send("GET /test/ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Protocol: chat\r\n\r\n"));
    auto r = c.read_response(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    EXPECT_EQ(r->header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(r->header("Sec-WebSocket-Protocol"), std::nullopt);
    // The session greets with one unmasked text frame.
    ASSERT_TRUE(c.read_at_least(2 + 5));
    EXPECT_EQ(c.pending().substr(0, 7), std::string("\x81\x05hello", 7));

    // Refusals stay plain HTTP.
    auto refused = request(port_, "GET", "/test/ws");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}
