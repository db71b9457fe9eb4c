// Sends arbitrary bytes to the HTTP server over a real socket, as a peer on
// the network would, then closes its sending side. Whatever the bytes, the
// server must answer and close, or close, within its timers (never leave the
// connection waiting), and its memory must stay bounded (libFuzzer's RSS
// limit and the sanitizers catch the rest).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "http/server.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

HttpServer* start_server() {
    http::Router router;
    router.add("GET", "/v1/status",
               http::Buffered{[](const http::Request&) { return http::Response::text(200, "ok"); }, nullptr, false});
    router.add("POST", "/register", http::Buffered{[](const http::Request& q) {
                                                        return http::Response::text(200, std::to_string(q.body.size()));
                                                    },
                                                    nullptr, true});
    router.add("POST", "/upload", http::Streaming{[](const http::Request&, std::shared_ptr<http::Exchange> e) {
                   struct Reader {
                       static void next(std::shared_ptr<http::Exchange> e) {
                           e->read(300ms, [e](http::BodyRead r) {
                               if (r.kind == http::BodyRead::Kind::data) return next(e);
                               e->respond(http::Response::text(r.kind == http::BodyRead::Kind::end ? 200 : 400, "x"));
                           });
                       }
                   };
                   Reader::next(std::move(e));
               }});
    ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.threads = 2;
    opt.blocking_threads = 1;
    opt.idle_timeout = 300ms;
    opt.header_timeout = 300ms;
    opt.body_timeout = 300ms;
    opt.write_timeout = 300ms;
    opt.linger_timeout = 100ms;
    opt.buffered_body_deadline = 500ms;
    opt.max_connections_per_peer = 1024;
    auto* s = new HttpServer(std::move(router), opt);
    if (!s->start()) std::abort();
    for (int i = 0; i < 500 && s->bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
    if (s->bound_port() == 0) std::abort();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static HttpServer* server = start_server();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(server->bound_port());
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) std::abort();
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server has answered and closed already
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Every timer is under a second; the longest way out chains a few of them.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    bool closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
    }
    ::close(fd);
    if (!closed) {
        std::fprintf(stderr, "the server left the connection open\n");
        std::abort();
    }
    return 0;
}
