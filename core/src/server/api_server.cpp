/*
 * Wires the HTTP server's lifecycle events into the shared app state. Those events set the serving
 * flag and keep the "Server lokal: " warning: the warning is set when binding fails or the
 * connection ends, and cleared once a port is bound. server_thread builds the router, starts the
 * server and blocks in wait.
 */
#include "server/api_server.h"

#include <fmt/format.h>

#include "server/api_error.h"
#include "state/app_state.h"
#include "state/warnings.h"

namespace kestrova {

namespace {

ServerOptions with_state_events(AppState& state, ServerOptions options) {
    ServerEvents& e = options.events;
    // Every lambda captures state by reference, so the state must outlive the server.
    e.serving = [&state](bool serving) { set_serving(state, serving); };
    e.bind_failed = [&state](std::uint16_t port, const std::string& error) {
        set_prefixed_warning(state, kServerWarningPrefix,
                             fmt::format("Port {} belum tersedia. Tutup Assistant lain jika sedang terbuka. {}", port,
                                         error));
    };
    // Passing nullopt clears the warning left by an earlier failure.
    e.bound = [&state] { set_prefixed_warning(state, kServerWarningPrefix, std::nullopt); };
    e.ended = [&state](std::uint16_t port, const std::string& error) {
        set_prefixed_warning(state, kServerWarningPrefix,
                             fmt::format("Koneksi berhenti; mencoba membuka kembali port {}. {}", port, error));
    };
    // A failing handler is answered as a 500 INTERNAL error, with the failure's text as the
    // message.
    e.handler_failed = [](std::string_view what) { return api_error_response(internal_error(what)); };
    return options;
}

}  // namespace

ApiServer::ApiServer(AppState& state, http::Router router, ServerOptions options)
    : HttpServer(std::move(router), with_state_events(state, std::move(options))) {}

void set_serving(AppState& state, bool serving) {
    auto mem = state.state.lock();
    // If the lock cannot be taken, the flag keeps its old value.
    if (!mem) return;
    (*mem)->server.serving = serving;
}

void server_thread(AppState& state) {
    ServerOptions options;
    options.port = kServerPort;
    ApiServer server(state, build_router(state), std::move(options));
    // When start fails, only the warning records it and the thread ends; otherwise wait blocks.
    if (auto r = server.start(); !r) {
        set_prefixed_warning(state, kServerWarningPrefix, fmt::format("Tidak dapat dimulai: {}", r.error()));
        return;
    }
    server.wait();
}

}  // namespace kestrova
