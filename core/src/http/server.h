#pragma once
// An HTTP/1.1 server on one TCP port, run on its own pool of worker threads,
// with a small blocking pool for slow work. The listener is bound again on a
// doubling schedule whenever binding fails or serving stops, and the owner
// is told of each change (ServerEvents), so it can show whether it serves.
//
// Every connection has limits, so a silent or slow client cannot hold a socket
// or a thread: an idle limit while waiting for a request, a limit on the time
// to send a whole request header, a per-chunk limit while a body is read, a
// limit per write, and the body limit on every request. A body read into
// memory also has a deadline for the whole body, so a client that trickles a
// byte now and then cannot hold it open. Framing the client sends outside the
// body (chunk lines, trailers) is held to the header limit, and the number of
// open connections is capped in all and per peer address, so one device cannot
// take the descriptors that tablets need.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"

namespace kestrova {

// What the server tells its owner, each from one of its own threads. Every
// member may be left empty.
struct ServerEvents {
    // A listener was bound (true), or is no longer (false).
    std::function<void(bool serving)> serving;
    // Binding the port failed with the system's text; it is tried again later.
    std::function<void(std::uint16_t port, const std::string& error)> bind_failed;
    // A listener is bound and served: what bind_failed or ended said is over.
    std::function<void()> bound;
    // Serving stopped by itself with the text; the port is bound again later.
    std::function<void(std::uint16_t port, const std::string& error)> ended;
    // The answer to a request whose handler threw (with the exception's
    // text); a plain 500 when empty.
    std::function<http::Response(std::string_view what)> handler_failed;
};

struct ServerOptions {
    std::uint16_t port = 0;  // 0 picks a free port
    std::string host = "0.0.0.0";
    std::size_t body_limit = http::kBodyLimit;
    std::size_t header_limit = 64 * 1024;
    std::chrono::milliseconds idle_timeout{60'000};    // no byte of a next request
    std::chrono::milliseconds header_timeout{30'000};  // from the first byte to the end of the header
    std::chrono::milliseconds body_timeout{30'000};    // per chunk of a body the server reads itself
    std::chrono::milliseconds write_timeout{30'000};   // per answer
    std::chrono::milliseconds linger_timeout{2'000};   // draining an unread body before closing
    std::chrono::milliseconds buffered_body_deadline{30'000};  // a whole body read into memory
    std::size_t chunk_extension_limit = 4 * 1024;      // per chunk line
    // Open connections at once: 0 takes a share of the open-files limit.
    std::size_t max_connections = 0;
    std::size_t max_connections_per_peer = 32;
    std::chrono::milliseconds first_retry_delay{2'000};
    std::chrono::milliseconds max_retry_delay{30'000};
    // Divides every retry wait (not the schedule itself), so tests need not wait minutes.
    int retry_time_divisor = 1;
    unsigned threads = 0;           // 0: one per CPU
    unsigned blocking_threads = 0;  // 0: between 2 and 4, by CPU count
    // Told each retry delay just before the wait (tests).
    std::function<void(std::chrono::milliseconds)> on_retry_wait;
    ServerEvents events;
};

class HttpServer {
public:
    explicit HttpServer(http::Router router, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Builds the runtime and starts the bind-and-serve loop on it. Fails with
    // the system's text when the runtime cannot be built.
    std::expected<void, std::string> start();
    // Ends every connection and the loop, and joins the threads.
    void stop();
    // Blocks until stop() (never, in the product).
    void wait();
    // The port of the current listener (the chosen one when the option is 0); 0 while not bound.
    std::uint16_t bound_port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova
