// The exchange of a streaming route: the handler reads the request's body
// piece by piece (read, read_some) and answers when it is done (respond),
// from whichever thread it likes; every step comes back to the connection's
// strand. A body of known length goes from the socket straight into the
// handler's buffer; the reads of one exchange run one after the other in one
// loop (read_loop) under one moving deadline (arm_read).

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "http/connection.h"

namespace kestrova {

namespace {

// Body reads in a row that may find their bytes already arrived before one
// goes through the event loop (see Connection::reads_without_wait).
constexpr unsigned kReadsWithoutWait = 8;

// The connection whose read loop is calling a read's `done` on this thread.
thread_local Connection* t_read_done = nullptr;

}  // namespace

// The limit of each body read of a streaming exchange. Reads follow one
// another quickly, so instead of cancelling and setting the timer around
// every read, each read moves `read_deadline` and the timer, set once,
// looks at it when it fires: before the deadline it waits again for it,
// at or after it the read has waited its whole limit and is cancelled,
// exactly as with a timer set for that read alone. disarm_read() ends it
// when the exchange's reading stops; arm() and disarm() take the timer
// over for other operations.
void Connection::arm_read(std::chrono::milliseconds limit) {
    timed_out = false;
    read_deadline = Clock::now() + limit;
    if (read_timer_armed && timer.expiry() <= read_deadline) return;
    read_timer_armed = true;
    const std::uint64_t gen = ++deadline_gen;
    timer.expires_at(read_deadline);
    wait_read_deadline(gen);
}

void Connection::wait_read_deadline(std::uint64_t gen) {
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

void Connection::disarm_read() {
    if (read_timer_armed) disarm();
}

bool Connection::peer_ended() {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::size_t Connection::take_arrived(char* into, std::size_t want) {
    std::size_t n = 0;
    while (n < want) {
        ssize_t more = ::recv(socket.native_handle(), into + n, want - n, MSG_DONTWAIT);
        if (more <= 0) break;
        n += static_cast<std::size_t>(more);
    }
    return n;
}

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
        start(Connection::BodyReadRequest{id_, into, limit, std::move(done), {}});
    }
    void read_some_when_ready(std::function<std::span<char>(std::size_t)> into, std::chrono::milliseconds limit,
                              std::function<void(http::BodyRead)> done) override {
        start(Connection::BodyReadRequest{id_, {}, limit, std::move(done), std::move(into)});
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
    void start(Connection::BodyReadRequest r) {
        auto c = conn_;
        // Asked from inside the previous read's `done`, on the connection's
        // own thread: the loop that called it goes on with this read.
        if (t_read_done == c.get() && c->read_done_id == id_ && !c->next_read) {
            c->next_read = std::move(r);
            return;
        }
        asio::co_spawn(c->socket.get_executor(), c->read_loop(std::move(r)), asio::detached);
    }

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
        http::BodyRead result = co_await stream_read(r->id, r->into, std::move(r->into_when_ready), r->limit);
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
                                                   std::function<std::span<char>(std::size_t)> into_when_ready,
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
        (into.empty() && !into_when_ready)) {
        http::BodyRead r;
        r.kind = Kind::error;
        r.error = "the request is no longer being read";
        co_return r;
    }
    read_in_flight = true;
    auto& p = *stream_parser;
    // A body of known length is refused by its length; a chunked one by the
    // parser, whose limit, set once for the exchange, counts down with every
    // chunk size line, whichever read takes it.
    if (p.content_length() && *p.content_length() > server.opt.body_limit) co_return finish(Kind::limit);
    if (direct_left ? *direct_left == 0 : p.is_done()) co_return finish(Kind::end);
    if (!co_await send_continue_once()) co_return finish(Kind::error, 0, "connection closed");

    if (into_when_ready) {
        // What is buffered is read first with no room for body bytes: it
        // may be framing only (a chunk's line, the end of the last chunk).
        bool body_buffered = false;
        if (buffer.size() > 0 && !direct_left) {
            p.get().body().data = nullptr;
            p.get().body().size = 0;
            error_code pec;
            try {
                // The parser takes one step (a chunk's line, ...) per call.
                while (buffer.size() > 0 && !pec && !p.is_done()) {
                    const std::size_t used = p.put(buffer.data(), pec);
                    buffer.consume(used);
                    if (used == 0 && !pec) break;
                }
            } catch (const std::exception&) {
                pec = make_error_code(bhttp::error::bad_field);
            }
            if (pec == bhttp::error::need_buffer) {
                body_buffered = true;
            } else if (pec == bhttp::error::body_limit) {
                co_return finish(Kind::limit);
            } else if (pec && pec != bhttp::error::need_more) {
                co_return finish(Kind::error, 0, pec.message());
            } else if (p.is_done()) {
                co_return finish(Kind::end);
            }
        }
        // No body byte has arrived: wait for one, under the read's limit,
        // before the buffer is asked for. The rest of the limit is left for
        // the read below, which then finds its bytes there.
        error_code aec;
        std::size_t arrived = socket.available(aec) + (body_buffered ? buffer.size() : 0);
        if (arrived == 0 && !aec) {
            const auto read_end = Clock::now() + limit;
            reads_without_wait = 0;
            arm_read(limit);
            for (;;) {
                auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
                if (stream_response || stream_abandoned) co_return finish(Kind::error, 0, "the request was answered");
                if (wec && timed_out) co_return finish(Kind::timeout);
                arrived = socket.available(aec);
                // The reactor may call a socket ready again whose bytes were
                // taken without it: only bytes, the peer's end or an error end
                // the wait (the read below then tells which).
                if (arrived > 0 || aec || wec || peer_ended()) break;
            }
            limit = std::max(std::chrono::milliseconds(1),
                             std::chrono::ceil<std::chrono::milliseconds>(read_end - Clock::now()));
        }
        into = into_when_ready(arrived);
        if (into.empty()) co_return finish(Kind::error, 0, "no buffer for the body");
    }

    for (;;) {
        // A body of known length with nothing left in the connection's buffer
        // is read from the socket straight into the handler's buffer, never
        // past its end (a next request may follow on the connection).
        if (!direct_left && buffer.size() == 0 && p.is_header_done() && !p.chunked() &&
            p.content_length_remaining()) {
            direct_left = *p.content_length_remaining();
            buffer.shrink_to_fit();  // unused until the body ends
        }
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
        // Body bytes taken before the deadline passed are handed over, as
        // from a read that ended in time; the next read has its own limit.
        if (ec == asio::error::timed_out && got > 0) ec = {};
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

}  // namespace kestrova
