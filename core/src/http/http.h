#pragma once
// The HTTP surface seen by route handlers. Nothing here depends on the network
// library: the connection code (http/server.cpp, http/streaming_exchange.cpp,
// http/websocket.cpp) turns the wire into these values and back, so handlers
// compile fast and are testable without sockets. Nothing here knows the
// application either: a handler carries what it works on in its own capture.
//
// Three kinds of route exist:
// - buffered: the server reads the whole body (up to the body limit) before
//   the handler runs; a precheck may refuse the request from its header alone,
//   before any body byte is read;
// - streaming: the handler reads the body chunk by chunk through an Exchange,
//   with a timer per chunk, and answers when it is ready (from any thread);
// - upgrade: the handler either refuses in plain HTTP or accepts, and then
//   receives the websocket once the handshake is done.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::http {

// Every request body is limited to 49 MiB.
inline constexpr std::size_t kBodyLimit = 51'380'224;

// A websocket message from the client (all its frames together) is limited
// to 64 KiB: the header of a frame that would pass it closes the socket with
// 1009 (message too big) before its payload is read, and the owner's
// `on_end` runs.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;

struct Header {
    std::string name;
    std::string value;
};

// The TCP peer of a connection.
struct PeerAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes
    std::uint16_t port = 0;

    static PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 0);
    // The address in its usual text form (dotted decimal for IPv4), without the port.
    std::string ip_text() const;
};

// Whether a value equals a header name, ASCII case ignored.
bool iequals(std::string_view a, std::string_view b);

struct Request {
    std::string method;  // as sent: "GET", "HEAD", "POST", ...
    std::string target;  // as sent, query included
    std::string path;    // target up to the first '?'
    unsigned version = 11;  // 10 or 11
    std::vector<Header> headers;  // in arrival order
    std::string body;             // buffered routes only
    PeerAddress peer;
    std::vector<std::string> params;  // path parameters, in route order

    // The first header of that name (names compare case-insensitively), if any.
    const std::string* header(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;  // besides Content-Type and Content-Length
    std::string content_type;     // none when empty
    std::string body;

    static Response json(unsigned status, std::string body);
    static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
    static Response empty(unsigned status);
};

// What one read of a streamed body gives.
struct BodyRead {
    enum class Kind {
        data,     // `data` holds the next bytes (never empty)
        end,      // the body is complete
        timeout,  // nothing arrived within the read's timeout
        limit,    // the body went past the body limit
        error,    // the body could not be read; `error` holds the reason
    };
    Kind kind = Kind::end;
    std::string data;   // read(): the bytes
    std::size_t size = 0;  // read_some(): how many bytes were put at the front of its buffer
    std::string error;
};

// One request of a streaming route, owned by its handler until it answers.
// Every method may be called from any thread; callbacks run on the
// connection's own executor, one at a time. Dropping the exchange without an
// answer closes the connection.
class Exchange {
public:
    virtual ~Exchange() = default;
    // Reads the next chunk of the body; at most one read is pending at a time.
    // The wait is armed afresh for each call. The first read answers a client
    // that waits for "100 Continue".
    virtual void read(std::chrono::milliseconds timeout, std::function<void(BodyRead)> done) = 0;
    // Reads the next bytes of the body straight into `into`, which must stay
    // valid until `done` runs: `data` is then left empty and `size` tells how
    // many bytes were put at its front. A body of known length goes from the
    // socket into `into` with no copy in between; other kinds as for read().
    virtual void read_some(std::span<char> into, std::chrono::milliseconds timeout,
                           std::function<void(BodyRead)> done) = 0;
    // As read_some(), but the buffer is asked for only once bytes of the body
    // have arrived (or the read ends without any), so a read that waits for
    // a slow client holds none meanwhile. `into` is called at most once per
    // read, on the connection's executor, with how many bytes have arrived
    // (a hint: the read may still take fewer or more); what it returns must
    // stay valid until `done` runs.
    virtual void read_some_when_ready(std::function<std::span<char>(std::size_t arrived)> into,
                                      std::chrono::milliseconds timeout, std::function<void(BodyRead)> done) {
        read_some(into(0), timeout, std::move(done));
    }
    // Sends the answer; later calls are ignored. A body left unread closes the
    // connection after the answer.
    virtual void respond(Response response) = 0;
    // Runs slow work (decoding, hashing, disk) on the server's blocking pool.
    virtual void run_blocking(std::function<void()> work) = 0;
};

// A text message that many sockets may send at the same time: its bytes are
// the pieces one after the other, shared and never copied or changed.
using SharedText = std::vector<std::shared_ptr<const std::string>>;

// A server-side websocket after a completed handshake. Callbacks run on the
// socket's own executor, one at a time.
class WebSocket {
public:
    enum class FrameKind { text, binary, ping, pong };
    virtual ~WebSocket() = default;
    // Starts reading: `on_frame` for every message and every ping or pong from
    // the client (pings are answered by the socket itself); `on_end` once, on a
    // close frame, a read error or the end of the stream.
    virtual void start(std::function<void(FrameKind)> on_frame, std::function<void(std::string)> on_end) = 0;
    // Sends the message as one text frame (FIN set, never split into
    // continuation frames, whatever its size), keeping the pieces until it is
    // sent; `done(false)` when it fails or takes longer than the timeout.
    virtual void send_text(SharedText text, std::chrono::milliseconds timeout, std::function<void(bool)> done) = 0;
    // Calls `fn` on the socket's executor after the delay, unless the socket is closed first.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Drops the connection without a close frame.
    virtual void close() = 0;
};

struct UpgradeAnswer {
    std::optional<Response> refusal;                                  // set: answer this, no upgrade
    std::function<void(std::shared_ptr<WebSocket>)> on_open;         // else: run once the socket is open
};

using Precheck = std::function<std::optional<Response>(const Request&)>;
using BufferedHandler = std::function<Response(const Request&)>;
using StreamingHandler = std::function<void(const Request&, std::shared_ptr<Exchange>)>;
using UpgradeHandler = std::function<UpgradeAnswer(const Request&)>;

}  // namespace kestrova::http
