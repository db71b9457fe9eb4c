#pragma once
// A running tablet API server on an ephemeral port of 127.0.0.1, over a fresh
// application state in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "print/cups_backend.h"
#include "support/http_client.h"
#include "server/api_server.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace kestrova::testing {

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = open_app_state(tmp_ / "data", tmp_ / "home/Kestrova", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        state_ = std::move(*st);
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
    }

    // Starts the server with the product's routes plus `extra`.
    void start(ServerOptions opt = {}, std::function<void(http::Router&)> extra = {}) {
        opt.port = 0;
        opt.host = "127.0.0.1";
        opt.threads = opt.threads ? opt.threads : 4;
        auto router = build_router(*state_);
        if (extra) extra(router);
        server_ = std::make_unique<ApiServer>(*state_, std::move(router), std::move(opt));
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(eventually([&] { return server_->bound_port() != 0; }));
        port_ = server_->bound_port();
    }


    TempDir tmp_;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;

};

}  // namespace kestrova::testing
