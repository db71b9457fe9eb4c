// The HTTP server on its own, with routes that know nothing of the
// application: what it tells its owner, how it answers a handler that
// throws, and that its sockets are closed on exec.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/http_client.h"

using namespace kestrova;
using kestrova::testing::Client;
using kestrova::testing::request;

namespace {

// Polls every 5 ms for up to 5 seconds, then checks once more after the deadline, so a condition
// that becomes true at the last moment still counts.
bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Reads descriptor numbers from /proc/self/fd. The directory iterator's own descriptor can be
// among them, which is why callers filter by what each descriptor points to.
std::set<int> open_descriptors() {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        out.insert(std::stoi(entry.path().filename().string()));
    return out;
}

}  // namespace

TEST(HttpServer, TellsItsOwnerWhenItServesAndAnswersAThrowingHandler) {
    std::mutex m;
    std::vector<std::string> told;
    // The lock guards the list against the event callbacks, which may run on server threads, while
    // the test thread reads the list after stop.
    auto note = [&](std::string what) {
        std::lock_guard g(m);
        told.push_back(std::move(what));
    };
    int hits = 0;
    http::Router router;
    router.add("GET", "/count", http::Buffered{[&hits](const http::Request&) {
                                                   return http::Response::text(200, std::to_string(++hits));
                                               },
                                               nullptr, false});
    router.add("GET", "/boom", http::Buffered{[](const http::Request&) -> http::Response {
                                                  throw std::runtime_error("kaput");
                                              },
                                              nullptr, false});
    ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.threads = 2;
    opt.events.serving = [&](bool on) { note(on ? "serving" : "not serving"); };
    opt.events.bound = [&] { note("bound"); };
    HttpServer server(std::move(router), opt);
    ASSERT_TRUE(server.start());
    // bound_port stays 0 until the listener is bound, so requests wait for a nonzero port.
    ASSERT_TRUE(eventually([&] { return server.bound_port() != 0; }));
    const auto port = server.bound_port();

    auto first = request(port, "GET", "/count");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "1");
    // A throwing handler is expected to get a 500 with the exception's message as its body. A path
    // no route matches gets a 404.
    auto boom = request(port, "GET", "/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, "kaput");
    auto missing = request(port, "GET", "/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    server.stop();
    std::lock_guard g(m);
    // Other notes may come between them, but serving must come first, bound second, and not
    // serving last after stop.
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told[0], "serving");
    EXPECT_EQ(told[1], "bound");
    EXPECT_EQ(told.back(), "not serving");
}

TEST(HttpServer, ItsListeningAndAcceptedSocketsAreClosedOnExec) {
    // The snapshot is taken before the server exists, so only descriptors opened afterwards by the
    // server or the client are examined below.
    const std::set<int> before = open_descriptors();
    http::Router router;
    router.add("GET", "/", http::Buffered{[](const http::Request&) { return http::Response::text(200, "ok"); },
                                          nullptr, false});
    ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.threads = 1;
    HttpServer server(std::move(router), opt);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually([&] { return server.bound_port() != 0; }));
    Client held(server.bound_port());  // its own socket is close-on-exec
    ASSERT_TRUE(held.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(held.read_response());  // accepted and answered: the server's end is open now

    std::set<int> sockets;
    for (int fd : open_descriptors()) {
        if (before.contains(fd)) continue;
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
        // Only sockets count. Other new descriptors, such as the one listing /proc/self/fd, are
        // skipped.
        if (!target.starts_with("socket:")) continue;
        sockets.insert(fd);
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "socket " << fd << " is inherited by programs we start";
    }
    EXPECT_GE(sockets.size(), 3u) << "the listener, the accepted socket and the client's";
    server.stop();
}
