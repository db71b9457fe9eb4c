#pragma once
// The tablets' server of a bench's own state, on 127.0.0.1 and a free port.

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "server/api_server.h"
#include "state/app_state.h"

namespace kestrova::bench {

// Started and listening (bound_port() set), or null with the reason on
// standard error.
inline std::unique_ptr<ApiServer> start_loopback_api(AppState& state) {
    ServerOptions opt;
    opt.port = 0;
    opt.host = "127.0.0.1";
    auto server = std::make_unique<ApiServer>(state, build_router(state), opt);
    if (auto r = server->start(); !r) {
        std::fprintf(stderr, "the server did not start: %s\n", r.error().c_str());
        return nullptr;
    }
    for (int i = 0; i < 500 && server->bound_port() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (server->bound_port() == 0) {
        std::fprintf(stderr, "the server did not start: no port after 5 s\n");
        return nullptr;
    }
    return server;
}

}  // namespace kestrova::bench
