// The network side of the HTTP server: listener, connections, request
// parsing, buffered bodies and answers. The exchange of a streaming route is
// in streaming_exchange.cpp; both share http/connection.h. With websocket.cpp
// these are the translation units that include the HTTP library; everything
// else sees only http/http.h.

#include "http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/files.h"
#include "http/connection.h"
#include "http/websocket_accept.h"

namespace kestrova {

namespace {

// Operating-system errors get the system's own text through os_error_text; errors of other
// categories, such as the HTTP parser's, use their message.
std::string error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

// The address bytes are copied in network order: 4 for IPv4, 16 for IPv6, with v6 marking which.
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
    // Only errors of the system category count as these errno values; the same number in another
    // category falls through to false and ends serving.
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

// Sent ahead of a body only when the client asked with "Expect: 100-continue".
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The Content-Length of 20 is the length of "Too many connections"; changing the text needs the
// number changed with it.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n\r\nToo many connections";
// Descriptors kept for everything but connections: files, the database,
// the print system, discovery sockets, pipes of child processes.
constexpr std::size_t kReservedDescriptors = 256;
// Caps the derived connection limit; an unlimited open-files limit counts as four times this,
// which the clamp in start() brings back to it.
constexpr std::size_t kMaxConnectionsCeiling = 4096;

// The key that groups connections by the device they come from.
std::string peer_key(const tcp::endpoint& ep) {
    auto a = ep.address();
    // An IPv4 client reaching a dual-stack listener arrives as a v4-mapped IPv6 address; it is
    // turned back into IPv4 so one device gets one key, 4 bytes long, either way.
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
    // When the limit cannot be read, 1024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    // Example: a soft limit of 1024 under a hard one of 65536 is raised and 65536 returned; a
    // failed setrlimit returns the unraised soft value.
    return rl.rlim_cur == RLIM_INFINITY ? kMaxConnectionsCeiling * 4 : static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace

// ---- connections ---------------------------------------------------------------

Connection::Connection(HttpServer::Impl& s, std::string slot_key, tcp::socket sock)
    : server(s), slot(std::move(slot_key)), socket(std::move(sock)), timer(socket.get_executor()),
      wake(socket.get_executor()) {
    // When the peer address cannot be read, peer keeps its default value.
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) peer = peer_of(ep);
    // The buffer takes room for a whole chunk only when bytes are there to
    // read (read_some), and gives it back while the connection waits.
    // What is buffered but not yet parsed is a header, a chunk line or a
    // trailer: none may grow past the header limit. This also keeps every
    // header and trailer field below what the parser's field table can hold.
    buffer.max_size(std::max(s.opt.header_limit, std::size_t{1024}));
    // Rejects a chunk line whose extensions exceed the limit; read_body turns that error into a
    // 400.
    chunk_header_check = [limit = s.opt.chunk_extension_limit](std::uint64_t, beast::string_view extensions,
                                                                error_code& ec) {
        if (extensions.size() > limit) ec = bhttp::error::bad_chunk_extension;
    };
}

// Gives back the connection slot taken in serve(), once the last shared owner of the connection is
// gone.
Connection::~Connection() { server.release_slot(slot); }

void Connection::close() {
    disarm();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Exceptions from the loop are swallowed so the socket is closed in every case.
awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    try {
        co_await self->loop();
    } catch (...) {
    }
    self->close();
}

awaitable<bool> Connection::write_raw(std::string_view bytes) {
    arm(server.opt.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), nothrow);
    disarm();
    co_return !ec;
}

// For HEAD the Content-Length is the length the body would have, and no body is written; otherwise
// prepare_payload sets the length from the body.
awaitable<bool> Connection::write_response(http::Response r, unsigned version, bool head, bool keep_alive) {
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

// Stops sending, then reads and throws away what the client still sends until it closes, the
// linger timer fires or more than body_limit bytes were read; closing with unread bytes pending
// can make the system reset the connection and drop the answer before the client reads it.
awaitable<void> Connection::linger_close() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    arm(server.opt.linger_timeout);
    // Small: many connections may be refused at once (slow uploads cut
    // together), and what is read here is thrown away.
    std::vector<char> scratch(kHeaderChunkSize);
    std::size_t drained = 0;
    while (!timed_out && drained <= server.opt.body_limit) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), nothrow);
        if (ec) break;
        drained += n;
    }
    close();
}

awaitable<bool> Connection::wait_for_request() {
    // Bytes already buffered are the start of a pipelined request, so no wait is needed.
    if (buffer.size() > 0) co_return true;
    buffer.shrink_to_fit();  // an idle connection holds no buffer
    arm(server.opt.idle_timeout);
    // Waiting for readability takes no buffer, unlike a read, which keeps idle connections small.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
    bool ok = !ec && !timed_out;
    disarm();
    co_return ok;
}

awaitable<void> Connection::loop() {
    for (;;) {
        if (!co_await wait_for_request()) co_return;

        // A fresh parser per request; it reads only the header here, and the body is read later by
        // a parser built from this one for the route's endpoint kind.
        bhttp::request_parser<bhttp::empty_body> hp;
        hp.header_limit(static_cast<std::uint32_t>(server.opt.header_limit));
        hp.body_limit(boost::none);  // checked per route once the header is known
        arm(server.opt.header_timeout);
        error_code ec;
        while (!ec && !hp.is_header_done()) ec = co_await read_some(hp, kHeaderChunkSize);
        bool late = timed_out;
        disarm();
        if (late) co_return;
        if (ec) {
            // The client went away or the read was cancelled: there is nobody to answer.
            if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
                co_return;
            // A header over the size limit gets 431, any other malformed header 400; both close
            // after the answer because the stream can no longer be framed.
            unsigned status = ec == bhttp::error::header_limit ? 431 : 400;
            co_await write_response(http::Response::empty(status), 11, false, false);
            co_return co_await linger_close();
        }

        auto& h = hp.get();
        http::Request req;
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        // The query is cut off for routing: "/a/b?x=1" routes as "/a/b"; with no '?' find gives
        // npos and the whole target is kept.
        req.path = req.target.substr(0, req.target.find('?'));
        req.version = h.version();
        for (const auto& f : h) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        req.peer = peer;
        const unsigned version = h.version();
        const bool head = h.method() == bhttp::verb::head;
        bool keep_alive = h.keep_alive();
        // The header is parsed but the message is not complete, so body bytes may still be on the
        // wire; an unread body later forces the connection closed.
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
                // A precheck answer skips the body read and the handler.
                if (b->precheck) answer = b->precheck(req);
                if (!answer && b->reads_body && body_unread) {
                    bhttp::request_parser<bhttp::string_body> bp{std::move(hp)};
                    bp.on_chunk_header(chunk_header_check);
                    // A route's own limit only ever lowers the server's: route 1 MB under a server
                    // 10 MB gives 1 MB; route 0 gives the server's.
                    const std::size_t limit =
                        b->body_limit ? std::min(b->body_limit, server.opt.body_limit) : server.opt.body_limit;
                    auto refusal = co_await read_body(bp, req, limit);
                    // read_body closes the socket when the client vanished mid-body; there is then
                    // nothing to answer.
                    if (!socket.is_open()) co_return;
                    if (refusal) {
                        // A refused body stays unread, so the connection closes after this answer.
                        answer = std::move(refusal);
                    } else {
                        body_unread = false;
                    }
                }
                if (!answer) answer = call([&] { return b->handler(req); });
            } else if (auto* s = std::get_if<http::Streaming>(m.endpoint)) {
                // The connection keeps the parser so the streaming exchange can read the body
                // through it; direct_left is reset so that, after the exchange, a set value can
                // only come from this request.
                stream_parser.emplace(std::move(hp));
                stream_parser->on_chunk_header(chunk_header_check);
                // Set once: the parser counts a chunked body down against it
                // over all the reads of the exchange.
                stream_parser->body_limit(server.opt.body_limit);
                direct_left.reset();
                answer = co_await run_streaming(*s, req);
                if (!answer) co_return;  // the handler dropped the request
                // Whatever the exchange left of the body decides whether the connection must
                // close.
                body_unread = direct_left ? *direct_left > 0 : !stream_parser->is_done();
                stream_parser.reset();
                direct_left.reset();
            } else if (auto* u = std::get_if<http::Upgrade>(m.endpoint)) {
                http::UpgradeAnswer up;
                try {
                    up = u->handler(req);
                } catch (const std::exception& e) {
                    // A throwing upgrade handler is answered like a refusal, with whatever
                    // handler_failed gives.
                    up.refusal = server.handler_failed(e.what());
                }
                if (up.refusal) {
                    answer = std::move(up.refusal);
                } else if (up.on_open) {
                    disarm();
                    // The socket and the parsed header go to the websocket side; this HTTP loop
                    // ends here.
                    accept_websocket(std::move(socket), hp.release(), std::move(up.on_open));
                    co_return;
                } else {
                    answer = http::Response::empty(500);
                }
            }
        }

        // Example: a keep-alive request whose body was refused with 413 still has body bytes
        // unread, so it is answered with "Connection: close" and then lingered.
        bool close_after = !keep_alive || body_unread;
        // A failed or timed-out write ends the connection without lingering.
        if (!co_await write_response(std::move(*answer), version, head, !close_after)) co_return;
        if (close_after) co_return co_await linger_close();
    }
}

// Sends the interim answer at most once per request, and only when the client asked for it;
// read_body resets both flags for each request.
awaitable<bool> Connection::send_continue_once() {
    if (!expect_continue || continue_sent) co_return true;
    continue_sent = true;
    co_return co_await write_raw(kContinue);
}

awaitable<std::optional<http::Response>> Connection::read_body(bhttp::request_parser<bhttp::string_body>& bp,
                                                               http::Request& req, std::size_t limit) {
    // A declared length over the limit is refused before 100 Continue is sent, so a client that
    // waits for it never sends the body.
    if (bp.content_length() && *bp.content_length() > limit)
        co_return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
    // The parser limit also catches chunked bodies, whose length is not known in advance.
    bp.body_limit(limit);
    auto* expect = req.header("Expect");
    expect_continue = expect && http::iequals(*expect, "100-continue");
    continue_sent = false;
    if (!co_await send_continue_once()) {
        close();
        // Returning none with a closed socket tells the caller there is no one to answer; none
        // with an open socket means the body is in req.body.
        co_return std::nullopt;
    }
    // A body read into memory is small: besides the wait for each piece,
    // the whole of it has a deadline, so a trickle cannot hold it open.
    const auto deadline = Clock::now() + server.opt.buffered_body_deadline;
    while (!bp.is_done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            co_return http::Response::text(408, "Failed to buffer the request body: no data within the time limit");
        // Each read waits at most the per-chunk timeout or what remains of the deadline, whichever
        // is less: with 30 s per chunk and 5 s left, the read gets 5 s.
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
        // The client ended the stream or vanished mid-body: close without answering.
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

// ---- listener and the bind loop ------------------------------------------------

awaitable<std::expected<tcp::acceptor, std::string>> HttpServer::Impl::bind_listener() {
    // Passive resolution gives addresses suited to binding; numeric_service keeps the port from
    // being looked up as a service name.
    tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(
        opt.host, std::to_string(opt.port), tcp::resolver::passive | tcp::resolver::numeric_service, nothrow);
    if (rec) co_return std::unexpected(error_text(rec));
    // Each resolved address is tried in turn, and the first that opens, binds and listens is used;
    // otherwise the last error is reported.
    std::string last = "could not resolve to any address";
    for (const auto& entry : results) {
        tcp::acceptor acceptor(ioc);
        error_code ec;
        auto ep = entry.endpoint();
        acceptor.open(ep.protocol(), ec);
        if (!ec) {
            // Close-on-exec keeps the listening socket out of child processes.
            set_cloexec(acceptor.native_handle());
            acceptor.non_blocking(true, ec);
        }
        // Address reuse lets a restarted server bind the port while old connections on it are
        // still closing.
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
        // Each connection gets its own strand, so its handlers run one at a time while the worker
        // threads serve many connections at once.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), nothrow);
        // stop() ends accepting; checking right after the accept returns keeps a late connection
        // from being started.
        if (stopping) co_return std::nullopt;
        if (ec) {
            if (accept_error_is_transient(ec)) {
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow);
                continue;
            }
            // A lasting accept error ends serving with its text; run_server then closes the
            // listener and binds again later.
            co_return error_text(ec);
        }
        set_cloexec(socket.native_handle());
        error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        // When the remote address cannot be read, the key is empty.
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
        // The slot taken above now belongs to the connection, whose destructor releases it.
        auto conn = std::make_shared<Connection>(*this, std::move(key), std::move(socket));
        auto exec = conn->socket.get_executor();
        asio::co_spawn(exec, Connection::run(std::move(conn)), asio::detached);
    }
}

awaitable<void> HttpServer::Impl::run_server() {
    auto delay = opt.first_retry_delay;
    asio::steady_timer timer(ioc);
    // Bind, serve until serving ends, wait, and bind again, until stop() sets stopping.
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
            // A successful bind restarts the retry schedule from its first delay.
            delay = opt.first_retry_delay;
            auto ended = co_await serve(*acceptor);
            error_code ignored;
            acceptor->close(ignored);  // free the port before the next attempt
            port = 0;
            set_serving(false);
            if (stopping) co_return;
            // The port reported is the configured one, which is 0 when a free port was picked.
            if (ended && opt.events.ended) opt.events.ended(opt.port, *ended);
        }
        if (opt.on_retry_wait) opt.on_retry_wait(delay);
        // The divisor shortens only the wait: with a divisor of 10 the schedule still goes 2 s, 4
        // s, 8 s, 16 s, then 30 s, and each wait lasts a tenth of it; max(1, ...) keeps a zero or
        // negative divisor from dividing by zero or giving a negative wait.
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
    // A second start() does nothing and succeeds.
    if (s.started) return {};
    try {
        unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        unsigned workers = s.opt.threads ? s.opt.threads : cpus;
        // Example: 8 CPUs give 4 blocking threads and 2 CPUs give 2; the clamp keeps it between 2
        // and 4 whatever the count.
        unsigned blocking = s.opt.blocking_threads ? s.opt.blocking_threads : std::clamp(cpus / 2, 2u, 4u);
        const std::size_t files = raise_open_files_limit();
        // Example: 1024 open files leave 1024 - 256 = 768 connections; 300 files (not above 512)
        // give 150; 20 files give 10, raised to 16; an unlimited limit gives 16384, cut to 4096.
        s.connection_cap = s.opt.max_connections
                               ? s.opt.max_connections
                               : std::clamp(files > kReservedDescriptors * 2 ? files - kReservedDescriptors : files / 2,
                                            std::size_t{16}, kMaxConnectionsCeiling);
        s.blocking = std::make_unique<asio::thread_pool>(blocking);
        // The work guard keeps ioc.run() from returning while there is momentarily nothing to do.
        s.work.emplace(s.ioc.get_executor());
        asio::co_spawn(s.ioc, s.run_server(), asio::detached);
        for (unsigned i = 0; i < workers; ++i) {
            // A handler that throws out of run() ends only that call; the worker goes back into
            // run() until the context stops.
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
        // Threads already started are stopped and joined so none outlives the failed start.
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
    // Nothing to do before start() or after an earlier stop(); the destructor relies on this.
    if (!s.started || s.stopped) return;
    s.stopping = true;
    s.work.reset();
    s.ioc.stop();
    // Workers are joined before the blocking pool, then the listener's state is reset under the
    // lock.
    for (auto& t : s.threads) t.join();
    s.threads.clear();
    if (s.blocking) s.blocking->join();
    // The loop is halted where it stands, so a listener still bound never reported its end; it is
    // reported here.
    if (s.port != 0) s.set_serving(false);
    s.port = 0;
    s.stopped = true;
    // Wakes every caller blocked in wait().
    s.cv.notify_all();
}

void HttpServer::wait() {
    auto& s = *impl_;
    std::unique_lock lock(s.mutex);
    // The predicate guards against spurious wake-ups and returns at once when stop() already ran.
    s.cv.wait(lock, [&] { return s.stopped; });
}

std::uint16_t HttpServer::bound_port() const { return impl_->port; }

}  // namespace kestrova
