// The server side of a websocket after the HTTP upgrade. With server.cpp and
// streaming_exchange.cpp, one of the translation units that include the HTTP
// library.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <vector>

#include "http/websocket_accept.h"

namespace kestrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

class ServerWebSocket : public http::WebSocket, public std::enable_shared_from_this<ServerWebSocket> {
public:
    explicit ServerWebSocket(tcp::socket socket) : stream_(std::move(socket)) {
        stream_.read_message_max(http::kWebSocketMessageLimit);
        // Every message goes out as one frame: tablets read a status message
        // as a single text frame. Unmasked and uncompressed, the frame is
        // written straight from the message's own bytes.
        stream_.auto_fragment(false);
        ws::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = ws::stream_base::none();
        t.keep_alive_pings = false;
        stream_.set_option(t);
        stream_.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(beast::http::field::server); }));
    }

    template <class Done>
    void accept(beast::http::request<beast::http::empty_body> req, Done done) {
        request_ = std::move(req);
        stream_.async_accept(request_, [self = shared_from_this(), done = std::move(done)](const error_code& ec) mutable {
            if (!ec) {
                // From now on the limit covers the closing handshake: a client
                // that sent a close frame gets the answer and a short while to hang up.
                ws::stream_base::timeout t{};
                t.handshake_timeout = std::chrono::seconds(2);
                t.idle_timeout = ws::stream_base::none();
                t.keep_alive_pings = false;
                self->stream_.set_option(t);
            }
            done(ec ? nullptr : self);
        });
    }

    void start(std::function<void(FrameKind)> on_frame, std::function<void(std::string)> on_end) override {
        asio::post(stream_.get_executor(), [self = shared_from_this(), on_frame = std::move(on_frame),
                                            on_end = std::move(on_end)]() mutable {
            self->on_frame_ = std::move(on_frame);
            self->on_end_ = std::move(on_end);
            std::weak_ptr<ServerWebSocket> weak = self;
            self->stream_.control_callback([weak](ws::frame_type kind, beast::string_view) {
                auto s = weak.lock();
                if (!s || s->closed_) return;
                // A close frame ends the session at once; the layer still answers it.
                if (kind == ws::frame_type::close) {
                    s->close_received_ = true;
                    return s->notify_end("closed");
                }
                if (!s->on_frame_) return;
                if (kind == ws::frame_type::ping) s->on_frame_(FrameKind::ping);
                else if (kind == ws::frame_type::pong) s->on_frame_(FrameKind::pong);
            });
            self->read_next();
        });
    }

    void send_text(http::SharedText text, std::chrono::milliseconds timeout, std::function<void(bool)> done) override {
        asio::post(stream_.get_executor(), [self = shared_from_this(), text = std::move(text), timeout,
                                            done = std::move(done)]() mutable {
            if (self->closed_) return done(false);
            // The pieces stay shared with every other socket sending them: the
            // write reads them where they are.
            auto msg = std::make_shared<const http::SharedText>(std::move(text));
            std::vector<asio::const_buffer> buffers;
            buffers.reserve(msg->size());
            for (const auto& piece : *msg)
                if (piece && !piece->empty()) buffers.emplace_back(piece->data(), piece->size());
            auto timer = std::make_shared<asio::steady_timer>(self->stream_.get_executor());
            auto finished = std::make_shared<bool>(false);
            auto shared_done = std::make_shared<std::function<void(bool)>>(std::move(done));
            timer->expires_after(timeout);
            timer->async_wait([self, finished, shared_done](const error_code& ec) {
                if (ec || *finished) return;
                *finished = true;
                self->drop();
                (*shared_done)(false);
            });
            self->stream_.text(true);
            self->stream_.async_write(buffers, [self, msg, timer, finished, shared_done](const error_code& ec,
                                                                                                   std::size_t) {
                timer->cancel();
                if (*finished) return;
                *finished = true;
                (*shared_done)(!ec);
            });
        });
    }

    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
        timer->expires_after(delay);
        timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](const error_code& ec) {
            if (!ec && !self->closed_) fn();
        });
    }

    void close() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->drop(); });
    }

private:
    // Tells the owner once that the client ended the socket (never after close()).
    void notify_end(std::string why) {
        if (ended_ || closed_) return;
        ended_ = true;
        auto on_end = std::move(on_end_);
        on_end_ = nullptr;
        if (on_end) on_end(std::move(why));
    }

    void drop() {
        if (closed_) return;
        closed_ = true;
        // After a client's close frame the layer answers it and closes the
        // connection itself (within the closing limit); otherwise cut it now.
        if (!close_received_) {
            error_code ignored;
            beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(stream_).close(ignored);
        }
        // The callbacks may hold this socket; let them go once the current one has returned.
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->on_frame_ = nullptr;
            self->on_end_ = nullptr;
        });
    }

    void read_next() {
        if (closed_) return;
        stream_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) {
                // The socket reads no more: its buffer goes back now rather
                // than when the last timer holding the socket has run.
                self->buffer_.clear();
                self->buffer_.shrink_to_fit();
                self->notify_end(ec == ws::error::closed ? std::string("closed") : ec.message());
                self->drop();
                return;
            }
            self->buffer_.consume(self->buffer_.size());
            if (self->ended_ || self->closed_) return;
            if (self->on_frame_) self->on_frame_(self->stream_.got_text() ? FrameKind::text : FrameKind::binary);
            self->read_next();
        });
    }

    ws::stream<tcp::socket> stream_;
    beast::http::request<beast::http::empty_body> request_;
    beast::flat_buffer buffer_;
    std::function<void(FrameKind)> on_frame_;
    std::function<void(std::string)> on_end_;
    bool closed_ = false;
    bool ended_ = false;
    bool close_received_ = false;
};

}  // namespace

void accept_websocket(tcp::socket socket, beast::http::request<beast::http::empty_body> request,
                      std::function<void(std::shared_ptr<http::WebSocket>)> on_open) {
    auto socket_ws = std::make_shared<ServerWebSocket>(std::move(socket));
    socket_ws->accept(std::move(request), [on_open = std::move(on_open)](std::shared_ptr<ServerWebSocket> open) {
        if (open && on_open) on_open(std::move(open));
    });
}

}  // namespace kestrova
