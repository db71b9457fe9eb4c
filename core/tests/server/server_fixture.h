#pragma once
// A running tablet API server on an ephemeral port of 127.0.0.1, over a fresh
// application state in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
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

// A photo upload's multipart body: the metadata part, then the photo as the
// file part, between `boundary` lines.
inline std::string photo_upload_body(const std::string& boundary, const std::string& metadata,
                                     const std::string& photo) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" + metadata + "\r\n--" +
           boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n\r\n" + photo +
           "\r\n--" + boundary + "--\r\n";
}

// Everything under a folder, as paths relative to it, sorted; empty when the
// folder is not there.
inline std::set<std::string> tree_under(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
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
