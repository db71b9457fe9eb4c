#pragma once
// The server's shared state (HttpServer::Impl) and its connections, private to
// the http module: server.cpp holds the listener, the request loop, buffered
// bodies and answers; streaming_exchange.cpp the exchange of a streaming
// route. This header includes the HTTP library, so nothing outside
// core/src/http includes it; everything else sees only http/http.h and
// http/server.h.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/server.h"

namespace kestrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using error_code = boost::system::error_code;
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// What one read from the socket asks for, and the size of a streaming
// route's read buffer.
inline constexpr std::size_t kChunkSize = 64 * 1024;
// What one read of a request header asks for: a header is a few hundred
// bytes, and what comes behind it is read with the body. A client that
// sends a header with a large body behind it and then waits has filled
// only this much of the connection's buffer.
inline constexpr std::size_t kHeaderChunkSize = 4 * 1024;

struct HttpServer::Impl {
    http::Router router;
    ServerOptions opt;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> stopping{false};

    // Open connections, in all and per peer address.
    std::mutex slots_mutex;
    std::size_t open_connections = 0;
    std::size_t connection_cap = 0;  // fixed at start
    std::unordered_map<std::string, std::size_t> per_peer;

    bool take_slot(const std::string& key) {
        std::lock_guard g(slots_mutex);
        auto& mine = per_peer[key];
        if (open_connections >= connection_cap || mine >= opt.max_connections_per_peer) {
            if (mine == 0) per_peer.erase(key);
            return false;
        }
        ++mine;
        ++open_connections;
        return true;
    }
    void release_slot(const std::string& key) {
        std::lock_guard g(slots_mutex);
        auto it = per_peer.find(key);
        if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
        --open_connections;
    }

    // Declared after what the connections read, so that pending handlers,
    // destroyed with the context, still see those members.
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<asio::thread_pool> blocking;
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool stopped = false;

    Impl(http::Router r, ServerOptions o) : router(std::move(r)), opt(std::move(o)) {}

    void set_serving(bool serving) const {
        if (opt.events.serving) opt.events.serving(serving);
    }
    http::Response handler_failed(std::string_view what) const {
        if (opt.events.handler_failed) return opt.events.handler_failed(what);
        return http::Response::text(500, std::string(what));
    }

    awaitable<void> run_server();
    awaitable<std::expected<tcp::acceptor, std::string>> bind_listener();
    awaitable<std::optional<std::string>> serve(tcp::acceptor& acceptor);
};

// One TCP connection: requests one after the other (keep-alive), until the
// client closes, a limit runs out, an answer asks to close, or the
// connection is handed to a websocket.
struct Connection : std::enable_shared_from_this<Connection> {
    HttpServer::Impl& server;
    std::string slot;  // the peer key of the slot this connection holds
    tcp::socket socket;
    asio::steady_timer timer;  // the deadline of the pending operation
    asio::steady_timer wake;   // wakes the request loop when a streaming handler answers
    beast::flat_buffer buffer;
    http::PeerAddress peer;
    std::uint64_t deadline_gen = 0;
    bool timed_out = false;
    // Whether the request asked for "100 Continue", and whether it was sent.
    bool expect_continue = false;
    bool continue_sent = false;

    Connection(HttpServer::Impl& s, std::string slot_key, tcp::socket sock);
    ~Connection();

    // Refuses chunk extensions longer than the limit (set on every body parser).
    std::function<void(std::uint64_t, beast::string_view, error_code&)> chunk_header_check;

    // One step of reading a request: parse what is buffered, read more while
    // the parser needs it. The parser runs here, inside the connection's own
    // coroutine, so whatever it throws ends this connection with an error
    // instead of escaping to the worker loop and leaving the request waiting
    // with no timer.
    template <class Parser>
    awaitable<error_code> read_some(Parser& p, std::size_t chunk = kChunkSize) {
        for (;;) {
            if (buffer.size() > 0) {
                error_code ec;
                std::size_t used = 0;
                try {
                    used = p.put(buffer.data(), ec);
                } catch (const std::exception&) {
                    co_return make_error_code(bhttp::error::bad_field);
                }
                buffer.consume(used);
                if (ec != bhttp::error::need_more) co_return ec;
            }
            // The deadline may pass between two reads, when no read is
            // pending for it to cancel: a trickling peer would then be read
            // with no limit at all.
            if (timed_out) co_return make_error_code(asio::error::timed_out);
            // Nothing has arrived: an empty buffer gives its room back while
            // the peer is waited for, so a slow or silent client holds none
            // for bytes it does not send.
            error_code aec;
            if (socket.available(aec) == 0 && !aec) {
                if (buffer.size() == 0) buffer.shrink_to_fit();
                auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
                if (timed_out) co_return make_error_code(asio::error::timed_out);
                if (wec) co_return wec;
            }
            const std::size_t room = buffer.max_size() - std::min(buffer.size(), buffer.max_size());
            if (room == 0) co_return make_error_code(bhttp::error::buffer_overflow);
            auto space = buffer.prepare(std::min(room, chunk));
            auto [ec, n] = co_await socket.async_read_some(space, nothrow);
            buffer.commit(n);
            if (ec == asio::error::eof) {
                if (!p.got_some()) co_return make_error_code(bhttp::error::end_of_stream);
                error_code eof_ec;
                try {
                    p.put_eof(eof_ec);
                } catch (const std::exception&) {
                    co_return make_error_code(bhttp::error::bad_field);
                }
                co_return eof_ec;
            }
            if (ec) co_return ec;
        }
    }

    // Cancels the socket's pending operations when the deadline passes.
    void arm(std::chrono::milliseconds limit) {
        timed_out = false;
        read_timer_armed = false;
        std::uint64_t gen = ++deadline_gen;
        timer.expires_after(limit);
        timer.async_wait([self = shared_from_this(), gen](const error_code& ec) {
            if (ec || gen != self->deadline_gen) return;
            self->timed_out = true;
            error_code ignored;
            self->socket.cancel(ignored);
        });
    }
    void disarm() {
        read_timer_armed = false;
        ++deadline_gen;
        timer.cancel();
    }

    // ---- the request loop, buffered bodies and answers (server.cpp) ----------

    static awaitable<void> run(std::shared_ptr<Connection> self);
    awaitable<void> loop();
    // Waits until the socket has a byte to read, at most the idle limit.
    awaitable<bool> wait_for_request();
    // Reads a whole body of at most `limit` bytes for a buffered route.
    // Answers the refusal to send (the connection then closes), or none when
    // the body is in `req.body`.
    awaitable<std::optional<http::Response>> read_body(bhttp::request_parser<bhttp::string_body>& bp,
                                                       http::Request& req, std::size_t limit);
    // Answers "100 Continue" once when the request asked for it.
    awaitable<bool> send_continue_once();
    awaitable<bool> write_raw(std::string_view bytes);
    awaitable<bool> write_response(http::Response r, unsigned version, bool head, bool keep_alive);
    // Ends the connection after an answer while the client may still be
    // sending: stop sending, read and drop what comes for a short while, then
    // close, so the client reads the answer instead of a reset.
    awaitable<void> linger_close();
    void close();
    // Calls a buffered handler; what it throws becomes the failure answer.
    template <class F>
    http::Response call(F&& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            return server.handler_failed(e.what());
        }
    }

    // ---- the streaming exchange (streaming_exchange.cpp) ----------------------

    class ExchangeImpl;

    // The exchange's read state, touched only on the connection's strand.
    std::optional<bhttp::request_parser<bhttp::buffer_body>> stream_parser;
    // Set once a body of known length is read from the socket straight into
    // the handler's buffer, past the parser: the bytes of it still to come.
    std::optional<std::uint64_t> direct_left;
    bool read_in_flight = false;
    std::optional<http::Response> stream_response;
    bool stream_abandoned = false;
    // Which request's exchange is current: a late call of an earlier
    // request's exchange (keep-alive) must not touch the next request.
    std::uint64_t exchange_id = 0;
    // A body read asked for from inside the previous read's `done`: the
    // running read loop takes it up once `done` returns (read_loop()).
    struct BodyReadRequest {
        std::uint64_t id = 0;
        std::span<char> into;
        std::chrono::milliseconds limit{};
        std::function<void(http::BodyRead)> done;
        // Set instead of `into`: the buffer, asked for once bytes have arrived.
        std::function<std::span<char>(std::size_t)> into_when_ready;
    };
    std::optional<BodyReadRequest> next_read;
    std::uint64_t read_done_id = 0;  // the exchange whose `done` the loop is calling
    // The lazy deadline of body reads (arm_read).
    Clock::time_point read_deadline{};
    bool read_timer_armed = false;
    // Reads of one loop in a row that found their bytes already there; after
    // this many the next one goes through the event loop, so the connection's
    // other work (an answer posted from another thread) gets its turn.
    unsigned reads_without_wait = 0;

    awaitable<std::optional<http::Response>> run_streaming(const http::Streaming& route, http::Request& req);
    awaitable<void> read_loop(BodyReadRequest first);
    awaitable<http::BodyRead> stream_read(std::uint64_t id, std::span<char> into,
                                          std::function<std::span<char>(std::size_t)> into_when_ready,
                                          std::chrono::milliseconds limit);
    // The limit of each body read (see streaming_exchange.cpp).
    void arm_read(std::chrono::milliseconds limit);
    void wait_read_deadline(std::uint64_t gen);
    void disarm_read();
    // Takes what has already arrived on the socket, up to `want` bytes, without waiting.
    std::size_t take_arrived(char* into, std::size_t want);
    // Whether the peer ended its side (or the socket failed): a readable
    // socket with no byte to read. False when it is merely not readable.
    bool peer_ended();
    void wake_loop() { wake.cancel(); }
};

}  // namespace kestrova
