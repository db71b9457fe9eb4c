// Two attacks on the tablets' server, replayed against the core as the
// application starts it (the threads of bench_idle, the server on a port of
// its own choosing on 127.0.0.1).
//
// 1. A registration flood: one address (127.0.0.1) registers new tablets, each
//    with a 128-character id and a 100-character name outside ASCII, over 8
//    keep-alive connections. Midway a tablet from another address
//    (127.0.0.2) registers once. Then the snapshot's, the events status
//    frame's and GET /v1/status's sizes, the process's memory and its CPU at
//    rest are read. A second flood comes from 300 addresses (127.1.0.0/16),
//    10 each, to fill the paired tablets.
// 2. Large websocket messages: 32 paired tablets on one address (127.0.0.3)
//    open the events socket and each sends one binary message of the given
//    size. The process's memory is read while the sockets stay open (and the
//    peak of that phase), then a while after the tablets hang up.
//
//   bench_tablet_flood [registrations] [sockets] [MiB] [idle seconds]
//                      (55008, 32, 60 and 10 by default)
//
// Goals after the registration flood: snapshot and status frame under 1 MB,
// memory under 500 MB, below 1 % of one core at rest; a tablet from another
// address still pairs. The websocket's memory comes back once they hang up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "photos/drive_copy.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/readiness.h"
#include "pipeline/result_watcher.h"
#include "print/cups_backend.h"
#include "reports/report_session.h"
#include "server/api_server.h"
#include "server/auth.h"
#include "server/events_socket.h"
#include "state/app_state.h"
#include "state/device_store.h"
#include "state/snapshot.h"
#include "support/api_server.h"
#include "support/process_stats.h"
#include "support/temp_state.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A TCP connection to 127.0.0.1:port from the given local address.
class Conn {
public:
    Conn(const char* from, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Conn() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // One answer: its status (0 when none came) and body.
    int read_answer(std::string* body = nullptr) {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return 0;
        const int status = std::atoi(buf_.c_str() + 9);
        std::size_t length = 0;
        if (auto at = buf_.find("Content-Length: "); at != std::string::npos && at < end)
            length = std::strtoul(buf_.c_str() + at + 16, nullptr, 10);
        if (status == 101) length = 0;
        while (buf_.size() < end + 4 + length)
            if (!fill()) return 0;
        if (body) *body = buf_.substr(end + 4, length);
        buf_.erase(0, end + 4 + length);
        return status;
    }

private:
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string buf_;
};

std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// A 128-character id ending in the number, and a 100-character name.
std::string registration(int n) {
    std::string number = std::to_string(n);
    std::string id = repeat("\u00e9", 128 - static_cast<int>(number.size())) + number;
    std::string body = "{\"deviceId\":\"" + id + "\",\"deviceName\":\"" + repeat("\u00e9", 100) + "\"}";
    return "POST /v1/devices/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
    const int registrations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 55008;
    const int sockets = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
    const std::size_t message = (argc > 3 ? std::max(1, std::atoi(argv[3])) : 60) * std::size_t(1) << 20;
    const int idle_seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    auto opened = open_temp_state("flood");
    if (!opened) return 1;
    const fs::path dir = opened->dir;
    std::shared_ptr<AppState> state = std::move(opened->state);
    std::atomic<int> sent{0};
    auto detach = [](auto body) { std::thread(std::move(body)).detach(); };
    detach([state] { readiness_thread(state); });
    detach([state] { attention_thread(state); });
    detach([state] { report_heartbeat_thread(state->db, state->report_session_id); });
    auto server = start_loopback_api(*state);
    if (!server) return 1;
    const std::uint16_t port = server->bound_port();
    detach([state] { drive_copy_thread(state); });
    detach([state] { print_scheduler_thread(state); });
    detach([state] { result_watcher_thread(state, Role::Main); });
    detach([state] { result_watcher_thread(state, Role::Second); });
    detach([state, &sent] { snapshot_thread(state, [&](std::string_view, std::string_view) { ++sent; }); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("at start: memory %.0f MB\n", status_mb("VmRSS"));

    // ---- 1. the registration flood ------------------------------------------
    // `addresses` 1: every request from 127.0.0.1 over keep-alive connections;
    // more: request n comes from address n / 10 of 127.1.0.0/16, each on a
    // connection of its own.
    auto flood_from = [&](const char* title, int count, int first, int addresses) {
        reset_peak();
        std::atomic<int> next{0}, accepted{0}, refused_rate{0}, refused_full{0}, other{0};
        std::atomic<int> other_status{0};
        std::atomic<double> other_ms{0};
        const auto t0 = Clock::now();
        auto source = [&](int n) {
            if (addresses == 1) return std::string("127.0.0.1");
            int a = (n / 10) % addresses;
            return "127.1." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
        };
        std::vector<std::thread> flood;
        for (int c = 0; c < 8; ++c)
            flood.emplace_back([&] {
                std::unique_ptr<Conn> conn;
                for (int n; (n = next++) < count;) {
                    if (!conn || addresses > 1) conn = std::make_unique<Conn>(source(n).c_str(), port);
                    int status = conn->ok() && conn->send(registration(first + n)) ? conn->read_answer() : 0;
                    if (status == 0) {  // the server closed: a new connection
                        conn = std::make_unique<Conn>(source(n).c_str(), port);
                        status = conn->ok() && conn->send(registration(first + n)) ? conn->read_answer() : 0;
                    }
                    if (status == 200) ++accepted;
                    else if (status == 429) ++refused_rate;
                    else if (status == 409) ++refused_full;
                    else ++other;
                }
            });
        std::thread tablet([&] {
            while (next < count / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Conn conn("127.0.0.2", port);
            const auto s0 = Clock::now();
            other_status = conn.ok() && conn.send(registration(-first - 1)) ? conn.read_answer() : 0;
            other_ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
        });
        for (auto& t : flood) t.join();
        tablet.join();
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%s: %d requests in %.1f s: %d accepted, %d refused 429, %d refused 409, %d other; "
                    "peak memory %.0f MB\n",
                    title, count, took, accepted.load(), refused_rate.load(), refused_full.load(), other.load(),
                    status_mb("VmHWM"));
        std::printf("  a tablet from 127.0.0.2 during the flood: %d in %.1f ms\n", other_status.load(),
                    other_ms.load());

        std::size_t paired = 0, snapshot = 0, frame = 0;
        if (auto mem = state->state.lock()) {
            paired = (*mem)->devices.size();
            frame = write_events_message(take_events_message(**mem)).size();
        }
        if (auto parts = snapshot_parts(*state)) snapshot = parts->text().size();
        std::string status_body;
        Conn status_conn("127.0.0.2", port);
        status_conn.send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        status_conn.read_answer(&status_body);
        std::printf("  after: %zu paired; snapshot %zu bytes, events status frame %zu bytes, GET /v1/status %zu "
                    "bytes; memory %.0f MB\n",
                    paired, snapshot, frame, status_body.size(), status_mb("VmRSS"));

        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int settled = sent.load();
        const long long c0 = cpu_ticks();
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        const double cpu = static_cast<double>(cpu_ticks() - c0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::printf("  at rest for %.1f s: %.2f %% of one core; snapshots sent %d; memory %.0f MB\n", wall,
                    100.0 * cpu / wall, sent.load() - settled, status_mb("VmRSS"));
    };
    flood_from("registration flood from 127.0.0.1", registrations, 0, 1);
    flood_from("registration flood from 300 addresses of 127.1.0.0/16", 3000, registrations, 300);

    // ---- 2. large websocket messages ----------------------------------------
    {
        std::vector<std::string> tokens;
        {
            auto db = state->db.lock();
            std::vector<PairedDevice> added;
            for (int i = 0; i < sockets; ++i) {
                const std::string id = "ws-" + std::to_string(i), token = sha256_hex(id);
                if (!upsert_device_row(***db, id, "Socket " + id, token_hash(token), "127.0.0.3", LinkKind::Wifi,
                                       static_cast<std::int64_t>(now_ms())))
                    return 1;
                tokens.push_back(token);
                added.push_back(PairedDevice{id, "Socket " + id, "127.0.0.3", LinkKind::Wifi, false, 0});
            }
            db->release();
            auto mem = state->state.lock();
            for (auto& d : added) (*mem)->devices.push_back(std::move(d));
        }
        const double before = status_mb("VmRSS");
        reset_peak();
        std::vector<std::unique_ptr<Conn>> conns;
        for (const auto& token : tokens) {
            auto c = std::make_unique<Conn>("127.0.0.3", port);
            c->send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Authorization: Bearer " + token + "\r\n\r\n");
            if (c->read_answer() != 101) {
                std::fprintf(stderr, "an events socket did not open\n");
                return 1;
            }
            conns.push_back(std::move(c));
        }
        // One binary frame, masked with zeros so the payload goes as it is.
        std::string head = {char(0x82), char(0x80 | 127)};
        for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((message >> shift) & 0xff);
        head += std::string(4, '\0');
        const std::string chunk(1 << 20, 'x');
        std::atomic<int> whole{0};
        std::vector<std::thread> senders;
        for (auto& c : conns)
            senders.emplace_back([&, conn = c.get()] {
                bool ok = conn->send(head);
                for (std::size_t left = message; ok && left; left -= std::min(left, chunk.size()))
                    ok = conn->send(std::string_view(chunk).substr(0, std::min(left, chunk.size())));
                if (ok) ++whole;
            });
        for (auto& t : senders) t.join();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("events sockets: %d sockets on 127.0.0.3, one message of %zu MiB each (%d sent whole): memory "
                    "%.0f MB before, %.0f MB with the sockets open, peak %.0f MB\n",
                    sockets, message >> 20, whole.load(), before, status_mb("VmRSS"), status_mb("VmHWM"));
        conns.clear();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double soon = status_mb("VmRSS");
        std::this_thread::sleep_for(std::chrono::seconds(6));
        std::size_t sessions = 0;
        if (auto mem = state->state.lock()) sessions = (*mem)->event_sessions.size();
        std::printf("  after the tablets hung up: memory %.0f MB at 1 s, %.0f MB at 7 s; %zu session(s) left\n", soon,
                    status_mb("VmRSS"), sessions);
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    // The threads never end: leave without running the state's destructors.
    std::_Exit(0);
}
