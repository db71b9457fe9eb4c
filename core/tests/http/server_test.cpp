// The HTTP server on its own, with routes that know nothing of the
// application: what it tells its owner, and how it answers a handler that
// throws.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/http_client.h"

using namespace kestrova;
using kestrova::testing::request;

namespace {

bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace

TEST(HttpServer, TellsItsOwnerWhenItServesAndAnswersAThrowingHandler) {
    std::mutex m;
    std::vector<std::string> told;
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
    ASSERT_TRUE(eventually([&] { return server.bound_port() != 0; }));
    const auto port = server.bound_port();

    auto first = request(port, "GET", "/count");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "1");
    auto boom = request(port, "GET", "/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, "kaput");
    auto missing = request(port, "GET", "/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    server.stop();
    std::lock_guard g(m);
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(told[0], "serving");
    EXPECT_EQ(told[1], "bound");
    EXPECT_EQ(told.back(), "not serving");
}
