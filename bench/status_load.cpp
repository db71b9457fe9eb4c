// Load on the status route: starts the tablet API server on 127.0.0.1 over a
// fresh state in a temporary folder, then holds N concurrent keep-alive
// connections (200 by default), each sending GET /v1/status one after the
// other for a few seconds. Prints requests per second and latency figures;
// exits non-zero when any request failed.
//
//   bench_status_load [connections] [seconds]
//
// Traffic stays on loopback: the server holds at most 32 connections per
// peer address, as it does for a booth tablet, so the connections come from
// as many loopback source addresses as that takes (127.0.0.2, 127.0.0.3, ...,
// 32 each), as from several tablets.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "print/cups_backend.h"
#include "server/api_server.h"
#include "state/app_state.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Each await with this token returns its error code inside a tuple instead of throwing, so a
// client can record the failure in Totals and end its loop.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// Shared by every client coroutine across all run threads: the counters are atomic, while
// latencies_ms and first_error are only touched under m.
struct Totals {
    std::atomic<std::uint64_t> ok{0};
    std::atomic<std::uint64_t> failed{0};
    std::mutex m;
    std::vector<double> latencies_ms;
    std::string first_error;
    // Every failure is counted, but only the first reason is kept for the final report.
    void fail(std::string why) {
        failed++;
        std::lock_guard g(m);
        if (first_error.empty()) first_error = std::move(why);
    }
};

// One keep-alive connection from `source`, sending requests back to back until `until`. Latencies
// go into a local vector and are merged into totals once at the end, so the shared mutex is taken
// once per client rather than once per request.
asio::awaitable<void> client(asio::ip::address_v4 source, std::uint16_t port, Clock::time_point until,
                             Totals& totals) {
    auto exec = co_await asio::this_coro::executor;
    tcp::socket socket(exec);
    boost::system::error_code bec;
    socket.open(tcp::v4(), bec);
    // Binding to `source` with port 0 makes that address the peer the server sees, while the
    // system picks the local port.
    if (!bec) socket.bind(tcp::endpoint(source, 0), bec);
    if (bec) {
        totals.fail("bind " + source.to_string() + ": " + bec.message());
        co_return;
    }
    auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), nothrow);
    if (cec) {
        totals.fail("connect: " + cec.message());
        co_return;
    }
    const std::string req = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::streambuf buf;
    std::vector<double> local;
    // The deadline is checked only before each request, so a request already in flight at `until`
    // still completes and is counted.
    while (Clock::now() < until) {
        auto start = Clock::now();
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(req), nothrow);
        if (wec) {
            totals.fail("write: " + wec.message());
            break;
        }
        auto [hec, hn] = co_await asio::async_read_until(socket, buf, "\r\n\r\n", nothrow);
        if (hec) {
            totals.fail("read: " + hec.message());
            break;
        }
        // The head spans exactly the hn bytes up to and including the blank line. Any body bytes
        // read along with it stay in buf.
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + hn);
        buf.consume(hn);
        std::size_t length = 0;
        auto cl = head.find("Content-Length: ");
        if (cl == std::string::npos) cl = head.find("content-length: ");
        // Skips the 16 characters of "Content-Length: " and parses the number that follows. With
        // no such header, length stays 0.
        if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        // Reads only the part of the body not yet buffered. For example, a length of 300 with 120
        // bytes already held asks for exactly 180 more.
        if (buf.size() < length) {
            auto [bec, bn] = co_await asio::async_read(socket, buf, asio::transfer_exactly(length - buf.size()), nothrow);
            if (bec) {
                totals.fail("body: " + bec.message());
                break;
            }
        }
        // Drops the body so the next read_until starts at the next response's head.
        buf.consume(length);
        // A non-200 status ends this connection, after its body has been consumed.
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
            totals.fail("status: " + head.substr(0, head.find("\r\n")));
            break;
        }
        totals.ok++;
        // Latency runs from just before the write to the end of the body.
        local.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::lock_guard g(totals.m);
    totals.latencies_ms.insert(totals.latencies_ms.end(), local.begin(), local.end());
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, which gives no connections or a zero-length
    // run.
    const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

    // The folder is named after the process id and is removed on every return path below.
    auto dir = std::filesystem::temp_directory_path() / ("kestrova-status-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int rc = 0;
    {
        auto state = kestrova::open_app_state(dir / "data", dir / "photos", kestrova::make_cups_backend());
        if (!state) {
            std::fprintf(stderr, "state: %s\n", state.error().c_str());
            std::filesystem::remove_all(dir);
            return 2;
        }
        kestrova::ServerOptions opt;
        // Port 0 lets the server choose a free port, which bound_port() then reports.
        opt.port = 0;
        opt.host = "127.0.0.1";
        kestrova::ApiServer server(**state, kestrova::build_router(**state), opt);
        if (auto r = server.start(); !r) {
            std::fprintf(stderr, "server: %s\n", r.error().c_str());
            std::filesystem::remove_all(dir);
            return 2;
        }
        while (server.bound_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint16_t port = server.bound_port();

        // The clients run on their own threads, apart from the server's.
        asio::io_context ioc;
        Totals totals;
        auto begin = Clock::now();
        auto until = begin + std::chrono::seconds(seconds);
        // Each loopback source address stays within the server's cap per peer.
        const auto per_source = static_cast<int>(std::max<std::size_t>(1, opt.max_connections_per_peer));
        for (int i = 0; i < connections; ++i) {
            const asio::ip::address_v4 source(asio::ip::address_v4::loopback().to_uint() + 1 + i / per_source);
            asio::co_spawn(ioc, client(source, port, until, totals), asio::detached);
        }
        std::vector<std::thread> threads;
        // Half the hardware threads, but never fewer than 2. For example, 8 reported gives 4,
        // while 0 or 2 gives 2.
        unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
        // run() returns once every spawned client has finished, so the joins mark the end of the
        // load.
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
        for (auto& t : threads) t.join();
        // Measured after all clients end, so any tail past `until` is included in the rate.
        double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        server.stop();

        auto& lat = totals.latencies_ms;
        std::sort(lat.begin(), lat.end());
        // Nearest-rank index, clamped to the last sample. For example, 1000 samples at p=0.99 read
        // index 990.
        auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, std::size_t(p * lat.size()))]; };
        std::printf("status load: %d connections, %.1f s, %llu requests, %llu errors\n", connections, elapsed,
                    static_cast<unsigned long long>(totals.ok.load()), static_cast<unsigned long long>(totals.failed.load()));
        std::printf("requests per second: %.0f\n", totals.ok / elapsed);
        std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.5), pct(0.9), pct(0.99),
                    lat.empty() ? 0.0 : lat.back());
        // Any failure makes the exit code 1 and prints the first recorded reason.
        if (totals.failed) {
            std::printf("first error: %s\n", totals.first_error.c_str());
            rc = 1;
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
