// The network side of the HTTP server: listener, connections, request
// parsing, body reading and answers. This is one of the two translation units
// that include the HTTP library (the other is websocket.cpp); everything else
// sees only http/http.h.

#include "http/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "http/websocket_accept.h"

namespace kestrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using error_code = boost::system::error_code;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

namespace {

std::string error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

http::PeerAddress peer_of(const tcp::endpoint& ep) {
    http::PeerAddress p;
    p.port = ep.port();
    if (ep.address().is_v4()) {
        auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), p.bytes.begin());
    } else {
        p.v6 = true;
        auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), p.bytes.begin());
    }
    return p;
}

// Failures of accept() that concern one connection or a passing shortage,
// not the listener: keep accepting after a short pause.
bool accept_error_is_transient(const error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case ECONNRESET:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
        case EINTR:
        case EAGAIN:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n\r\nToo many connections";
constexpr std::size_t kChunkSize = 64 * 1024;
// Body reads in a row that may find their bytes already arrived before one
// goes through the event loop (see Connection::reads_without_wait).
constexpr unsigned kReadsWithoutWait = 8;
// Descriptors kept for everything but connections: files, the database,
// the print system, discovery sockets, pipes of child processes.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMaxConnectionsCeiling = 4096;

// The key that groups connections by the device they come from.
std::string peer_key(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return std::string(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::string(b.begin(), b.end());
}

// Every connection is a descriptor: the soft open-files limit a desktop
// session hands down (often 1,024) is raised to the hard one.
std::size_t raise_open_files_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? kMaxConnectionsCeiling * 4 : static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace

struct Connection;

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
    // The lazy deadline of body reads (arm_read).
    Clock::time_point read_deadline{};
    bool read_timer_armed = false;

    // Streaming exchange, touched only on the connection's strand.
    std::optional<bhttp::request_parser<bhttp::buffer_body>> stream_parser;
    // Set once a body of known length is read from the socket straight into
    // the handler's buffer, past the parser: the bytes of it still to come.
    std::optional<std::uint64_t> direct_left;
    bool expect_continue = false;
    bool continue_sent = false;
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
    };
    std::optional<BodyReadRequest> next_read;
    std::uint64_t read_done_id = 0;  // the exchange whose `done` the loop is calling

    Connection(HttpServer::Impl& s, std::string slot_key, tcp::socket sock)
        : server(s), slot(std::move(slot_key)), socket(std::move(sock)), timer(socket.get_executor()),
          wake(socket.get_executor()) {
        error_code ec;
        auto ep = socket.remote_endpoint(ec);
        if (!ec) peer = peer_of(ep);
        // Reads fill what the buffer has room for: give it room for whole chunks.
        buffer.reserve(kChunkSize);
        // What is buffered but not yet parsed is a header, a chunk line or a
        // trailer: none may grow past the header limit. This also keeps every
        // header and trailer field below what the parser's field table can hold.
        buffer.max_size(std::max(s.opt.header_limit, std::size_t{1024}));
        chunk_header_check = [limit = s.opt.chunk_extension_limit](std::uint64_t, beast::string_view extensions,
                                                                    error_code& ec) {
            if (extensions.size() > limit) ec = bhttp::error::bad_chunk_extension;
        };
    }
    ~Connection() { server.release_slot(slot); }

    // Refuses chunk extensions longer than the limit (set on every body parser).
    std::function<void(std::uint64_t, beast::string_view, error_code&)> chunk_header_check;

    // One step of reading a request: parse what is buffered, read more while
    // the parser needs it. The parser runs here, inside the connection's own
    // coroutine, so whatever it throws ends this connection with an error
    // instead of escaping to the worker loop and leaving the request waiting
    // with no timer.
    template <class Parser>
    awaitable<error_code> read_some(Parser& p) {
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
            const std::size_t room = buffer.max_size() - std::min(buffer.size(), buffer.max_size());
            if (room == 0) co_return make_error_code(bhttp::error::buffer_overflow);
            auto space = buffer.prepare(std::min(room, kChunkSize));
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

    // The limit of each body read of a streaming exchange. Reads follow one
    // another quickly, so instead of cancelling and setting the timer around
    // every read, each read moves `read_deadline` and the timer, set once,
    // looks at it when it fires: before the deadline it waits again for it,
    // at or after it the read has waited its whole limit and is cancelled,
    // exactly as with a timer set for that read alone. disarm_read() ends it
    // when the exchange's reading stops; arm() and disarm() take the timer
    // over for other operations.
    void arm_read(std::chrono::milliseconds limit) {
        timed_out = false;
        read_deadline = Clock::now() + limit;
        if (read_timer_armed && timer.expiry() <= read_deadline) return;
        read_timer_armed = true;
        const std::uint64_t gen = ++deadline_gen;
        timer.expires_at(read_deadline);
        wait_read_deadline(gen);
    }
    void wait_read_deadline(std::uint64_t gen) {
        timer.async_wait([self = shared_from_this(), gen](const error_code& ec) {
            if (ec || gen != self->deadline_gen) return;
            if (Clock::now() < self->read_deadline) {
                self->timer.expires_at(self->read_deadline);
                self->wait_read_deadline(gen);
                return;
            }
            self->read_timer_armed = false;
            self->timed_out = true;
            error_code ignored;
            self->socket.cancel(ignored);
        });
    }
    void disarm_read() {
        if (read_timer_armed) disarm();
    }

    void close() {
        disarm();
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    static awaitable<void> run(std::shared_ptr<Connection> self) {
        try {
            co_await self->loop();
        } catch (...) {
        }
        self->close();
    }

    awaitable<bool> write_raw(std::string_view bytes) {
        arm(server.opt.write_timeout);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), nothrow);
        disarm();
        co_return !ec;
    }

    awaitable<bool> write_response(http::Response r, unsigned version, bool head, bool keep_alive) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
        for (auto& h : r.headers) res.insert(h.name, h.value);
        if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
        res.keep_alive(keep_alive);
        if (head) {
            res.set(bhttp::field::content_length, std::to_string(r.body.size()));
        } else {
            res.body() = std::move(r.body);
            res.prepare_payload();
        }
        arm(server.opt.write_timeout);
        auto [ec, n] = co_await bhttp::async_write(socket, res, nothrow);
        disarm();
        co_return !ec;
    }

    // Ends the connection after an answer while the client may still be
    // sending: stop sending, read and drop what comes for a short while, then
    // close, so the client reads the answer instead of a reset.
    awaitable<void> linger_close() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        arm(server.opt.linger_timeout);
        std::vector<char> scratch(kChunkSize);
        std::size_t drained = 0;
        while (!timed_out && drained <= server.opt.body_limit) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), nothrow);
            if (ec) break;
            drained += n;
        }
        close();
    }

    // Waits until the socket has a byte to read, at most the idle limit.
    awaitable<bool> wait_for_request() {
        if (buffer.size() > 0) co_return true;
        arm(server.opt.idle_timeout);
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
        bool ok = !ec && !timed_out;
        disarm();
        co_return ok;
    }

    awaitable<void> loop() {
        for (;;) {
            if (!co_await wait_for_request()) co_return;

            bhttp::request_parser<bhttp::empty_body> hp;
            hp.header_limit(static_cast<std::uint32_t>(server.opt.header_limit));
            hp.body_limit(boost::none);  // checked per route once the header is known
            arm(server.opt.header_timeout);
            error_code ec;
            while (!ec && !hp.is_header_done()) ec = co_await read_some(hp);
            bool late = timed_out;
            disarm();
            if (late) co_return;
            if (ec) {
                if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
                    co_return;
                unsigned status = ec == bhttp::error::header_limit ? 431 : 400;
                co_await write_response(http::Response::empty(status), 11, false, false);
                co_return co_await linger_close();
            }

            auto& h = hp.get();
            http::Request req;
            req.method = std::string(h.method_string());
            req.target = std::string(h.target());
            req.path = req.target.substr(0, req.target.find('?'));
            req.version = h.version();
            for (const auto& f : h) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
            req.peer = peer;
            const unsigned version = h.version();
            const bool head = h.method() == bhttp::verb::head;
            bool keep_alive = h.keep_alive();
            bool body_unread = !hp.is_done();

            std::optional<http::Response> answer;
            auto m = server.router.match(req.method, req.path);
            if (m.result == http::Router::Match::Result::not_found) {
                answer = http::Response::empty(404);
            } else if (m.result == http::Router::Match::Result::method_not_allowed) {
                answer = http::Response::empty(405);
                answer->headers.push_back({"Allow", m.allow});
            } else if (m.bad_param) {
                answer = http::Response::text(400, "Invalid URL: path parameter is not valid UTF-8");
            } else {
                req.params = std::move(m.params);
                if (auto* b = std::get_if<http::Buffered>(m.endpoint)) {
                    if (b->precheck) answer = b->precheck(req);
                    if (!answer && b->reads_body && body_unread) {
                        bhttp::request_parser<bhttp::string_body> bp{std::move(hp)};
                        bp.on_chunk_header(chunk_header_check);
                        auto refusal = co_await read_body(bp, req);
                        if (!socket.is_open()) co_return;
                        if (refusal) {
                            answer = std::move(refusal);
                        } else {
                            body_unread = false;
                        }
                    }
                    if (!answer) answer = call([&] { return b->handler(req); });
                } else if (auto* s = std::get_if<http::Streaming>(m.endpoint)) {
                    stream_parser.emplace(std::move(hp));
                    stream_parser->on_chunk_header(chunk_header_check);
                    direct_left.reset();
                    answer = co_await run_streaming(*s, req);
                    if (!answer) co_return;  // the handler dropped the request
                    body_unread = direct_left ? *direct_left > 0 : !stream_parser->is_done();
                    stream_parser.reset();
                    direct_left.reset();
                } else if (auto* u = std::get_if<http::Upgrade>(m.endpoint)) {
                    http::UpgradeAnswer up;
                    try {
                        up = u->handler(req);
                    } catch (const std::exception& e) {
                        up.refusal = server.handler_failed(e.what());
                    }
                    if (up.refusal) {
                        answer = std::move(up.refusal);
                    } else if (up.on_open) {
                        disarm();
                        accept_websocket(std::move(socket), hp.release(), std::move(up.on_open));
                        co_return;
                    } else {
                        answer = http::Response::empty(500);
                    }
                }
            }

            bool close_after = !keep_alive || body_unread;
            if (!co_await write_response(std::move(*answer), version, head, !close_after)) co_return;
            if (close_after) co_return co_await linger_close();
        }
    }

    template <class F>
    http::Response call(F&& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            return server.handler_failed(e.what());
        }
    }

    awaitable<bool> send_continue_once() {
        if (!expect_continue || continue_sent) co_return true;
        continue_sent = true;
        co_return co_await write_raw(kContinue);
    }

    // Reads a whole body for a buffered route. Answers the refusal to send
    // (the connection then closes), or none when the body is in `req.body`.
    awaitable<std::optional<http::Response>> read_body(bhttp::request_parser<bhttp::string_body>& bp,
                                                       http::Request& req) {
        const std::size_t limit = server.opt.body_limit;
        if (bp.content_length() && *bp.content_length() > limit)
            co_return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
        bp.body_limit(limit);
        auto* expect = req.header("Expect");
        expect_continue = expect && http::iequals(*expect, "100-continue");
        continue_sent = false;
        if (!co_await send_continue_once()) {
            close();
            co_return std::nullopt;
        }
        // A body read into memory is small: besides the wait for each piece,
        // the whole of it has a deadline, so a trickle cannot hold it open.
        const auto deadline = Clock::now() + server.opt.buffered_body_deadline;
        while (!bp.is_done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                co_return http::Response::text(408, "Failed to buffer the request body: no data within the time limit");
            arm(std::min(server.opt.body_timeout, left));
            error_code ec = co_await read_some(bp);
            bool late = timed_out;
            disarm();
            if (late)
                co_return http::Response::text(408, "Failed to buffer the request body: no data within the time limit");
            if (ec == bhttp::error::body_limit)
                co_return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
            if (ec == bhttp::error::buffer_overflow || ec == bhttp::error::bad_chunk_extension)
                co_return http::Response::text(400, "Failed to buffer the request body: chunk framing too long");
            if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == bhttp::error::end_of_stream) {
                close();
                co_return std::nullopt;
            }
            if (ec) co_return http::Response::text(400, "Failed to buffer the request body: " + ec.message());
        }
        req.body = std::move(bp.get().body());
        co_return std::nullopt;
    }

    // ---- streaming routes ----------------------------------------------------

    class ExchangeImpl;

    awaitable<std::optional<http::Response>> run_streaming(const http::Streaming& route, http::Request& req);
    awaitable<void> read_loop(BodyReadRequest first);
    awaitable<http::BodyRead> stream_read(std::uint64_t id, std::span<char> into, std::chrono::milliseconds limit);
    // Takes what has already arrived on the socket, up to `want` bytes, without waiting.
    std::size_t take_arrived(char* into, std::size_t want) {
        std::size_t n = 0;
        while (n < want) {
            ssize_t more = ::recv(socket.native_handle(), into + n, want - n, MSG_DONTWAIT);
            if (more <= 0) break;
            n += static_cast<std::size_t>(more);
        }
        return n;
    }
    // Reads of one loop in a row that found their bytes already there; after
    // this many the next one goes through the event loop, so the connection's
    // other work (an answer posted from another thread) gets its turn.
    unsigned reads_without_wait = 0;

    void wake_loop() { wake.cancel(); }
};

namespace {
// The connection whose read loop is calling a read's `done` on this thread.
thread_local Connection* t_read_done = nullptr;
}  // namespace

class Connection::ExchangeImpl : public http::Exchange {
public:
    ExchangeImpl(std::shared_ptr<Connection> c, std::uint64_t id) : conn_(std::move(c)), id_(id) {}
    ~ExchangeImpl() override {
        if (conn_->server.stopping) return;
        asio::post(conn_->socket.get_executor(), [c = conn_, id = id_] {
            if (id != c->exchange_id) return;
            c->stream_abandoned = true;
            c->wake_loop();
        });
    }
    void read(std::chrono::milliseconds limit, std::function<void(http::BodyRead)> done) override {
        auto chunk = std::make_shared<std::string>(kChunkSize, '\0');
        const std::span<char> into(chunk->data(), chunk->size());
        read_some(into, limit, [chunk, done = std::move(done)](http::BodyRead r) {
            if (r.kind == http::BodyRead::Kind::data) {
                chunk->resize(r.size);
                r.data = std::move(*chunk);
            }
            done(std::move(r));
        });
    }
    void read_some(std::span<char> into, std::chrono::milliseconds limit,
                   std::function<void(http::BodyRead)> done) override {
        auto c = conn_;
        Connection::BodyReadRequest r{id_, into, limit, std::move(done)};
        // Asked from inside the previous read's `done`, on the connection's
        // own thread: the loop that called it goes on with this read.
        if (t_read_done == c.get() && c->read_done_id == id_ && !c->next_read) {
            c->next_read = std::move(r);
            return;
        }
        asio::co_spawn(c->socket.get_executor(), c->read_loop(std::move(r)), asio::detached);
    }
    void respond(http::Response response) override {
        asio::post(conn_->socket.get_executor(), [c = conn_, id = id_, r = std::move(response)]() mutable {
            if (id != c->exchange_id || c->stream_response || c->stream_abandoned) return;
            c->stream_response = std::move(r);
            c->wake_loop();
        });
    }
    void run_blocking(std::function<void()> work) override { asio::post(*conn_->server.blocking, std::move(work)); }

private:
    std::shared_ptr<Connection> conn_;
    std::uint64_t id_;
};

awaitable<std::optional<http::Response>> Connection::run_streaming(const http::Streaming& route, http::Request& req) {
    auto* expect = req.header("Expect");
    expect_continue = expect && http::iequals(*expect, "100-continue");
    continue_sent = false;
    stream_response.reset();
    stream_abandoned = false;
    {
        auto exchange = std::make_shared<ExchangeImpl>(shared_from_this(), ++exchange_id);
        try {
            route.handler(req, exchange);
        } catch (const std::exception& e) {
            exchange->respond(server.handler_failed(e.what()));
        }
    }
    while (!stream_response && !stream_abandoned) {
        wake.expires_at(Clock::time_point::max());
        co_await wake.async_wait(nothrow);
    }
    // A read still pending (the handler answered early) ends before the answer goes out.
    if (read_in_flight) {
        error_code ignored;
        socket.cancel(ignored);
        while (read_in_flight) {
            wake.expires_at(Clock::time_point::max());
            co_await wake.async_wait(nothrow);
        }
    }
    ++exchange_id;  // the exchange is over, whoever still holds it
    co_return std::move(stream_response);
}

// Runs the body reads of one exchange one after the other: a read asked for
// from inside the previous one's `done` waits in `next_read` and is taken up
// here once `done` returns, with no new coroutine, no hand-over to another
// thread and no growth of the stack. The read timer stays set from one read
// to the next and is cancelled once, when the reading stops.
awaitable<void> Connection::read_loop(BodyReadRequest first) {
    std::optional<BodyReadRequest> r(std::move(first));
    reads_without_wait = 0;
    while (r) {
        http::BodyRead result = co_await stream_read(r->id, r->into, r->limit);
        auto done = std::move(r->done);
        Connection* const outer = std::exchange(t_read_done, this);
        const std::uint64_t outer_id = std::exchange(read_done_id, r->id);
        r.reset();
        try {
            done(std::move(result));
        } catch (...) {
            t_read_done = outer;
            read_done_id = outer_id;
            next_read.reset();
            if (!read_in_flight) disarm_read();
            throw;
        }
        t_read_done = outer;
        read_done_id = outer_id;
        if (next_read) r = std::exchange(next_read, std::nullopt);
    }
    // A read still in flight (started by another loop) keeps the timer.
    if (!read_in_flight) disarm_read();
}

awaitable<http::BodyRead> Connection::stream_read(std::uint64_t id, std::span<char> into,
                                                   std::chrono::milliseconds limit) {
    using Kind = http::BodyRead::Kind;
    auto finish = [&](Kind kind, std::size_t size = 0, std::string error = {}) {
        read_in_flight = false;
        if (stream_response || stream_abandoned) wake_loop();
        http::BodyRead r;
        r.kind = kind;
        r.size = size;
        r.error = std::move(error);
        return r;
    };
    if (id != exchange_id || !stream_parser || read_in_flight || stream_response || !socket.is_open() ||
        into.empty()) {
        http::BodyRead r;
        r.kind = Kind::error;
        r.error = "the request is no longer being read";
        co_return r;
    }
    read_in_flight = true;
    auto& p = *stream_parser;
    const std::size_t body_limit = server.opt.body_limit;
    if (p.content_length() && *p.content_length() > body_limit) co_return finish(Kind::limit);
    p.body_limit(body_limit);
    if (direct_left ? *direct_left == 0 : p.is_done()) co_return finish(Kind::end);
    if (!co_await send_continue_once()) co_return finish(Kind::error, 0, "connection closed");

    for (;;) {
        // A body of known length with nothing left in the connection's buffer
        // is read from the socket straight into the handler's buffer, never
        // past its end (a next request may follow on the connection).
        if (!direct_left && buffer.size() == 0 && p.is_header_done() && !p.chunked() &&
            p.content_length_remaining())
            direct_left = *p.content_length_remaining();
        if (direct_left) {
            if (*direct_left == 0) co_return finish(Kind::end);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *direct_left));
            // What has already arrived is taken at once; only an empty socket
            // is waited for, through the event loop and under the read's limit.
            std::size_t n = 0;
            if (reads_without_wait < kReadsWithoutWait) n = take_arrived(into.data(), want);
            error_code ec;
            bool late = false;
            if (n > 0) {
                ++reads_without_wait;
            } else {
                reads_without_wait = 0;
                arm_read(limit);
                std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(into.data(), want), nothrow);
                late = timed_out;
                // What else has already arrived joins this read, without
                // waiting: one hand-over per buffer, not per segment. An end
                // or error is left for the next read to report.
                if (n > 0) n += take_arrived(into.data() + n, want - n);
            }
            if (stream_response || stream_abandoned) co_return finish(Kind::error, 0, "the request was answered");
            if (n > 0) {
                *direct_left -= n;
                co_return finish(Kind::data, n);
            }
            if (late) co_return finish(Kind::timeout);
            if (ec == asio::error::eof || !ec)
                co_return finish(Kind::error, 0, "connection closed before the body ended");
            co_return finish(Kind::error, 0, ec.message());
        }

        // Otherwise the parser takes the bytes (chunk framing, or what was
        // read together with the header) and puts the body's into `into`.
        p.get().body().data = into.data();
        p.get().body().size = into.size();
        p.get().body().more = true;
        // Of a body of known length only what is already buffered goes this
        // way; the reads after it go straight into the handler's buffer.
        if (!p.chunked() && p.is_header_done() && buffer.size() > 0)
            p.get().body().size = std::min(into.size(), buffer.size());
        const std::size_t offered = p.get().body().size;
        arm_read(limit);
        error_code ec = co_await read_some(p);
        bool late = timed_out;
        std::size_t got = offered - p.get().body().size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (stream_response || stream_abandoned) co_return finish(Kind::error, 0, "the request was answered");
        if (late && got == 0) co_return finish(Kind::timeout);
        if (ec == bhttp::error::body_limit) co_return finish(Kind::limit);
        if (ec) {
            std::string why = (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
                                  ? std::string("connection closed before the body ended")
                                  : ec.message();
            co_return finish(Kind::error, 0, std::move(why));
        }
        if (got > 0) co_return finish(Kind::data, got);
        if (p.is_done()) co_return finish(Kind::end);
    }
}

// ---- listener and the bind loop ------------------------------------------------

awaitable<std::expected<tcp::acceptor, std::string>> HttpServer::Impl::bind_listener() {
    tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(
        opt.host, std::to_string(opt.port), tcp::resolver::passive | tcp::resolver::numeric_service, nothrow);
    if (rec) co_return std::unexpected(error_text(rec));
    std::string last = "could not resolve to any address";
    for (const auto& entry : results) {
        tcp::acceptor acceptor(ioc);
        error_code ec;
        auto ep = entry.endpoint();
        acceptor.open(ep.protocol(), ec);
        if (!ec) {
            set_cloexec(acceptor.native_handle());
            acceptor.non_blocking(true, ec);
        }
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(128, ec);
        if (!ec) co_return std::move(acceptor);
        last = error_text(ec);
        error_code ignored;
        acceptor.close(ignored);
    }
    co_return std::unexpected(last);
}

awaitable<std::optional<std::string>> HttpServer::Impl::serve(tcp::acceptor& acceptor) {
    asio::steady_timer pause(ioc);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), nothrow);
        if (stopping) co_return std::nullopt;
        if (ec) {
            if (accept_error_is_transient(ec)) {
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow);
                continue;
            }
            co_return error_text(ec);
        }
        set_cloexec(socket.native_handle());
        error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        std::string key = ignored ? std::string() : peer_key(remote);
        if (!take_slot(key)) {
            // Full: one short answer written without waiting (a fresh
            // socket's send buffer always has room for it), then closed.
            ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection>(*this, std::move(key), std::move(socket));
        auto exec = conn->socket.get_executor();
        asio::co_spawn(exec, Connection::run(std::move(conn)), asio::detached);
    }
}

awaitable<void> HttpServer::Impl::run_server() {
    auto delay = opt.first_retry_delay;
    asio::steady_timer timer(ioc);
    while (!stopping) {
        auto acceptor = co_await bind_listener();
        if (!acceptor) {
            set_serving(false);
            if (opt.events.bind_failed) opt.events.bind_failed(opt.port, acceptor.error());
        } else {
            error_code ec;
            port = acceptor->local_endpoint(ec).port();
            set_serving(true);
            if (opt.events.bound) opt.events.bound();
            delay = opt.first_retry_delay;
            auto ended = co_await serve(*acceptor);
            error_code ignored;
            acceptor->close(ignored);  // free the port before the next attempt
            port = 0;
            set_serving(false);
            if (stopping) co_return;
            if (ended && opt.events.ended) opt.events.ended(opt.port, *ended);
        }
        if (opt.on_retry_wait) opt.on_retry_wait(delay);
        timer.expires_after(delay / std::max(1, opt.retry_time_divisor));
        co_await timer.async_wait(nothrow);
        delay = std::min(delay * 2, opt.max_retry_delay);
    }
}

// ---- HttpServer --------------------------------------------------------------

HttpServer::HttpServer(http::Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

std::expected<void, std::string> HttpServer::start() {
    auto& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.started) return {};
    try {
        unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        unsigned workers = s.opt.threads ? s.opt.threads : cpus;
        unsigned blocking = s.opt.blocking_threads ? s.opt.blocking_threads : std::clamp(cpus / 2, 2u, 4u);
        const std::size_t files = raise_open_files_limit();
        s.connection_cap = s.opt.max_connections
                               ? s.opt.max_connections
                               : std::clamp(files > kReservedDescriptors * 2 ? files - kReservedDescriptors : files / 2,
                                            std::size_t{16}, kMaxConnectionsCeiling);
        s.blocking = std::make_unique<asio::thread_pool>(blocking);
        s.work.emplace(s.ioc.get_executor());
        asio::co_spawn(s.ioc, s.run_server(), asio::detached);
        for (unsigned i = 0; i < workers; ++i) {
            s.threads.emplace_back([&s] {
                for (;;) {
                    try {
                        s.ioc.run();
                        return;
                    } catch (...) {
                        // A failing handler must not take a worker away.
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        s.stopping = true;
        s.ioc.stop();
        for (auto& t : s.threads) t.join();
        s.threads.clear();
        return std::unexpected(os_error_text(e.code()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    s.started = true;
    return {};
}

void HttpServer::stop() {
    auto& s = *impl_;
    std::unique_lock lock(s.mutex);
    if (!s.started || s.stopped) return;
    s.stopping = true;
    s.work.reset();
    s.ioc.stop();
    for (auto& t : s.threads) t.join();
    s.threads.clear();
    if (s.blocking) s.blocking->join();
    if (s.port != 0) s.set_serving(false);
    s.port = 0;
    s.stopped = true;
    s.cv.notify_all();
}

void HttpServer::wait() {
    auto& s = *impl_;
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.stopped; });
}

std::uint16_t HttpServer::bound_port() const { return impl_->port; }

}  // namespace kestrova
