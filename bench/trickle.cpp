// Uploads that trickle, replayed on loopback against the tablets' server as
// the application builds it (its routes and limits, a port of its own
// choosing on 127.0.0.1): N uploads of one paired tablet, from A addresses
// of 127.0.0.0/8 (127.0.1.1 and on, N / A connections each, within the
// connections one address may hold), each sending the request header, the
// metadata part and the first K KiB of the file part at once, then one more
// byte of the file every G seconds.
//
// Read along the way: the process's resident size at start, once every
// upload has sent its first bytes, at its peak, when the wait ends, a while
// after the tablets hang up, and then with the memory the allocator keeps
// of what was freed given back (malloc_trim); the bytes of the staging files in
// `incoming` at the same moments; and the answers the uploads got, with the
// time from the start of the trickle to the first and the last of them.
// The wait ends once every upload is answered or after S seconds, whichever
// comes first; then every connection still open is closed.
//
//   bench_trickle [uploads] [addresses] [wait seconds] [gap seconds] [first KiB]
//                 (1024, 32, 150, 20 and 600 by default)
//
// The default run is the full scale and takes under three minutes (about
// 80 s when the server cuts the trickles, 150 s of wait and 10 s after when
// it does not). A longer wait (third argument) shows what a server that
// never cuts them holds over time.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "print/cups_backend.h"
#include "server/api_server.h"
#include "state/app_state.h"
#include "support/api_server.h"
#include "support/loopback.h"
#include "support/process_stats.h"
#include "support/temp_state.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBoundary = "kestrova-trickle-boundary";

// A connection to 127.0.0.1:port from the given local address, blocking
// with a 30 s limit on each send; -1 when it cannot be made.
int connect_from(const std::string& from, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A paired tablet's token, from a registration over HTTP.
std::string register_tablet(std::uint16_t port) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    const std::string body = R"({"deviceId":"trickle-tab","deviceName":"Trickle"})";
    send_all(fd, "POST /v1/devices/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Connection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer;
    char tmp[4096];
    for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) answer.append(tmp, static_cast<std::size_t>(n));
    ::close(fd);
    auto at = answer.find("\"token\":\"");
    return at == std::string::npos ? std::string() : answer.substr(at + 9, 64);
}

// The bytes of the files in a folder.
std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        auto size = e.file_size(ec);
        if (!ec) total += size;
    }
    return total;
}

struct Upload {
    int fd = -1;
    std::string got;  // what the server sent back so far
    int status = 0;   // of the answer, once its header is in
    std::string code;
    double answered_s = -1;  // from the start of the trickle
};

}  // namespace

int main(int argc, char** argv) {
    const int uploads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
    const int addresses = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
    const int wait_s = argc > 3 ? std::max(1, std::atoi(argv[3])) : 150;
    const int gap_s = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
    const std::size_t first = (argc > 5 ? std::max(1, std::atoi(argv[5])) : 600) * std::size_t(1024);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    auto opened = open_temp_state("trickle");
    if (!opened) return 1;
    const fs::path dir = opened->dir;
    std::shared_ptr<AppState> state = std::move(opened->state);
    const fs::path incoming = state->data_dir / "incoming";
    auto server = start_loopback_api(*state);
    if (!server) return 1;
    const std::uint16_t port = server->bound_port();
    const std::string token = register_tablet(port);
    if (token.empty()) {
        std::fprintf(stderr, "the tablet did not pair\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double at_start = status_mb("VmRSS");
    std::printf("%d uploads from %d addresses, %zu KiB at once then a byte every %d s; wait at most %d s\n", uploads,
                addresses, first / 1024, gap_s, wait_s);
    std::printf("at start: memory %.0f MB\n", at_start);

    // The body of every upload: a photo far longer than what is ever sent,
    // so that none can end.
    const std::string meta = R"({"clientJobId":"trickle","copies":1})";
    std::string opening = std::string("--") + kBoundary +
                          "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" + meta + "\r\n--" +
                          kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n";
    const std::size_t opening_size = opening.size();
    opening += std::string(first, 'x');
    const std::size_t length = opening_size + (std::size_t(8) << 20);
    const std::string head = "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";

    reset_peak();
    std::vector<Upload> all(static_cast<std::size_t>(uploads));
    {
        std::vector<std::thread> openers;
        for (int a = 0; a < addresses; ++a)
            openers.emplace_back([&, a] {
                const std::string from = "127.0.1." + std::to_string(1 + a);
                for (int i = a; i < uploads; i += addresses) {
                    auto& u = all[static_cast<std::size_t>(i)];
                    u.fd = connect_from(from, port);
                    if (u.fd >= 0 && !(send_all(u.fd, head) && send_all(u.fd, opening))) {
                        ::close(u.fd);
                        u.fd = -1;
                    }
                }
            });
        for (auto& t : openers) t.join();
    }
    const int open = static_cast<int>(std::count_if(all.begin(), all.end(), [](const Upload& u) { return u.fd >= 0; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("all sent their first bytes (%d connections open): memory %.0f MB, %.0f KB an upload; staging "
                "files %.0f MB\n",
                open, status_mb("VmRSS"), (status_mb("VmRSS") - at_start) * 1000.0 / std::max(1, open),
                folder_bytes(incoming) / 1e6);

    // The trickle, and the answers as they come.
    const auto t0 = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    auto next_byte = t0 + std::chrono::seconds(gap_s);
    int answered = 0, reported_at = 0;
    while (answered < open && since() < wait_s) {
        const bool send_now = Clock::now() >= next_byte;
        if (send_now) next_byte += std::chrono::seconds(gap_s);
        for (auto& u : all) {
            if (u.fd < 0 || u.answered_s >= 0) continue;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(u.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) u.got.append(buf, static_cast<std::size_t>(n));
            const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            auto end = u.got.find("\r\n\r\n");
            if (end != std::string::npos || closed) {
                if (u.got.size() > 12) u.status = std::atoi(u.got.c_str() + 9);
                if (auto at = u.got.find("\"code\":\""); at != std::string::npos)
                    u.code = u.got.substr(at + 8, u.got.find('"', at + 8) - at - 8);
                if (end != std::string::npos && u.code.empty() && !closed) continue;  // the body is on its way
                u.answered_s = since();
                ++answered;
                continue;
            }
            if (send_now) ::send(u.fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        const int s = static_cast<int>(since());
        if (s / 10 > reported_at) {
            reported_at = s / 10;
            std::printf("  at %3d s: %d answered; memory %.0f MB; staging files %.0f MB\n", s, answered,
                        status_mb("VmRSS"), folder_bytes(incoming) / 1e6);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::map<std::string, int> outcomes;
    double first_answer = -1, last_answer = -1;
    for (const auto& u : all) {
        if (u.answered_s < 0) continue;
        outcomes[std::to_string(u.status) + (u.code.empty() ? "" : " " + u.code)]++;
        if (first_answer < 0 || u.answered_s < first_answer) first_answer = u.answered_s;
        last_answer = std::max(last_answer, u.answered_s);
    }
    std::printf("after %.0f s: %d of %d answered", since(), answered, open);
    if (answered > 0) std::printf(", from %.1f to %.1f s:", first_answer, last_answer);
    for (const auto& [what, count] : outcomes) std::printf(" %d x %s;", count, what.c_str());
    std::printf("\n  memory %.0f MB (peak %.0f MB); staging files %.0f MB\n", status_mb("VmRSS"), status_mb("VmHWM"),
                folder_bytes(incoming) / 1e6);

    for (auto& u : all)
        if (u.fd >= 0) ::close(u.fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double soon = status_mb("VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const double later = status_mb("VmRSS");
    // What the allocator keeps of freed memory, given back: the rest is held.
    ::malloc_trim(0);
    std::printf("after the tablets hung up: memory %.0f MB at 2 s, %.0f MB at 10 s, %.0f MB with freed memory given "
                "back; staging files %.0f MB\n",
                soon, later, status_mb("VmRSS"), folder_bytes(incoming) / 1e6);

    server->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    // Other threads of the state may still run: leave without its destructors.
    std::_Exit(0);
}
