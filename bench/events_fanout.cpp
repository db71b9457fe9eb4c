// The tablets' status message sent to many slow tablets at once. The core's
// tablet server runs in this process on a port of its own choosing on
// 127.0.0.1, over 3,000 unfinished jobs put in its memory (and nothing else
// running, so the process's CPU time is the server's). The tablets are a
// child process forked before anything starts: each opens the events socket
// from one of ten loopback addresses (the server holds at most 32
// connections per address) with a 16 KiB receive buffer, reads at the pace
// that takes 4 s for one status message (just inside the 5 s a send may
// take) and pings every 5 s so it is not dropped as silent.
//
// One tablet for a while, then all of them for the same while (a round; the
// rounds with all of them repeated as asked): the process's memory above its
// rest (peak and at the end), its CPU time (user and system apart) and what
// the tablets received; then its memory 1, 5 and 10 s after they hung up.
//
//   bench_events_fanout [tablets] [texts] [seconds] [queue] [rounds]
//                       (150, `plain` or `limits`, 15, `static` or
//                        `changing`, 1 by default; 3 rounds for `changing`)
//
// `limits`: every job's texts from the tablet at their longest (client job
// id, event id and name, layout, output intent and the tablet's name), of
// characters that JSON writes as \u escapes.
//
// `changing`: while tablets read, one job arrives and one is canceled every
// second (a new unfinished job at the front of the queue as an upload puts
// it, the oldest unfinished one canceled as the operator's cancel leaves
// it), so the status message is out of date every second.
//
// Goals with 150 tablets: peak under 150 MB above rest with the plain jobs,
// under 300 MB with the texts at their limits; back to rest within 10 s of
// their hanging up, and within 20 MB of it 10 s after every round with a
// changing queue; the ticks' CPU the same with 1 tablet as with 150.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "print/cups_backend.h"
#include "server/api_server.h"
#include "server/auth.h"
#include "server/events_socket.h"
#include "state/app_state.h"
#include "state/device_store.h"
#include "state/intake.h"
#include "state/job_store.h"
#include "support/api_server.h"
#include "support/booth_job.h"
#include "support/loopback.h"
#include "support/process_stats.h"
#include "support/temp_state.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kJobs = 3000;
constexpr std::size_t kReceiveBuffer = 16 * 1024;

// Writes every byte to a pipe.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string token_of(int tablet) { return sha256_hex("fanout-tablet-" + std::to_string(tablet)); }

// ---- the tablets (the child process) ----------------------------------------

struct Tally {
    std::atomic<int> opened{0}, dropped{0};
    std::atomic<long long> bytes{0}, frames{0}, messages{0};
};

// Counts the server's data frames and whole messages (pongs aside) in the
// bytes as they come.
class FrameCounter {
public:
    explicit FrameCounter(Tally& tally) : tally_(tally) {}
    void feed(const char* p, std::size_t n) {
        while (n > 0) {
            if (left_ > 0) {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
                left_ -= take;
                p += take;
                n -= take;
                if (left_ == 0) end_frame();
                continue;
            }
            head_.push_back(*p++);
            --n;
            if (head_.size() < 2) continue;
            const unsigned len7 = static_cast<unsigned char>(head_[1]) & 0x7f;
            const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
            if (head_.size() < need) continue;
            std::uint64_t len = len7;
            if (len7 >= 126) {
                len = 0;
                for (std::size_t i = 2; i < need; ++i) len = (len << 8) | static_cast<unsigned char>(head_[i]);
            }
            fin_ = (static_cast<unsigned char>(head_[0]) & 0x80) != 0;
            data_ = (static_cast<unsigned char>(head_[0]) & 0x0f) < 8;  // not a pong
            left_ = len;
            head_.clear();
            if (left_ == 0) end_frame();
        }
    }

private:
    void end_frame() {
        if (!data_) return;
        ++tally_.frames;
        if (fin_) ++tally_.messages;
    }
    Tally& tally_;
    std::string head_;
    std::uint64_t left_ = 0;
    bool fin_ = false;
    bool data_ = false;
};

void tablet(int n, std::uint16_t port, double bytes_per_second, const std::atomic<bool>& stop, Tally& tally) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = static_cast<int>(kReceiveBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<unsigned>(n % 10));  // 127.0.0.2 to 127.0.0.11
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    char chunk[kReceiveBuffer];
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              send_all(fd, "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           "Authorization: Bearer " + token_of(n) + "\r\n\r\n");
    while (ok && got.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r <= 0) ok = false;
        else got.append(chunk, static_cast<std::size_t>(r));
    }
    ok = ok && got.rfind("HTTP/1.1 101", 0) == 0;
    if (!ok) {
        ::close(fd);
        ++tally.dropped;
        ++tally.opened;
        return;
    }
    ++tally.opened;
    FrameCounter counter(tally);
    if (std::size_t end = got.find("\r\n\r\n") + 4; end < got.size()) counter.feed(got.data() + end, got.size() - end);
    // An empty ping, masked as a client's frames must be.
    const std::string ping = {char(0x89), char(0x80), 0, 0, 0, 0};
    auto last_ping = Clock::now();
    while (!stop) {
        if (Clock::now() - last_ping > std::chrono::seconds(5)) {
            if (!send_all(fd, ping)) break;
            last_ping = Clock::now();
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r <= 0) {
            if (!stop) ++tally.dropped;
            break;
        }
        tally.bytes += r;
        counter.feed(chunk, static_cast<std::size_t>(r));
        std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(r) / bytes_per_second));
    }
    ::close(fd);
}

// Reads commands from `in`, answers on `out`:
//   open <count> <port> <bytes a second>   ->  opened <count> <failed>
//   close                                  ->  closed <bytes> <frames> <messages> <dropped>
[[noreturn]] void tablets_process(int in, int out) {
    FILE* commands = ::fdopen(in, "r");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto tally = std::make_unique<Tally>();
    char line[256];
    auto answer = [&](const std::string& text) { write_all(out, text + "\n"); };
    while (std::fgets(line, sizeof line, commands)) {
        int count = 0;
        unsigned port = 0;
        double rate = 0;
        if (std::sscanf(line, "open %d %u %lf", &count, &port, &rate) == 3) {
            stop = false;
            tally = std::make_unique<Tally>();
            for (int n = 0; n < count; ++n)
                threads.emplace_back(tablet, n, static_cast<std::uint16_t>(port), rate, std::cref(stop),
                                     std::ref(*tally));
            while (tally->opened < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answer("opened " + std::to_string(count) + " " + std::to_string(tally->dropped.load()));
        } else if (std::strncmp(line, "close", 5) == 0) {
            stop = true;
            for (auto& t : threads) t.join();
            threads.clear();
            answer("closed " + std::to_string(tally->bytes.load()) + " " + std::to_string(tally->frames.load()) +
                   " " + std::to_string(tally->messages.load()) + " " + std::to_string(tally->dropped.load()));
        } else {
            break;
        }
    }
    std::_Exit(0);
}

// ---- the core (this process) ------------------------------------------------

Job unfinished_job(int i, bool limits, std::int64_t now) {
    Job j = booth_job(i, JobState::WaitingPrinter, now - 1000 * (kJobs - i));
    j.route_note = "Menunggu printer utama dipilih";
    j.sender = SenderSheet{"strip-2", 1.5, std::nullopt, std::nullopt};
    if (limits) {
        // A control character is written as \u0001: six bytes for one character.
        auto longest = [](std::size_t characters, const std::string& end) {
            return std::string(characters - end.size(), '\x01') + end;
        };
        const std::string n = std::to_string(i);
        j.client_job_id = longest(kMaxClientJobIdCharacters, n);
        j.device_name = longest(kMaxDeviceNameCharacters, "");
        j.event_id = longest(kMaxEventIdCharacters, "");
        j.event_name = longest(kMaxEventNameCharacters, "");
        j.sender->layout = longest(kMaxLayoutCharacters, "");
        j.output_intent = longest(kMaxOutputIntentCharacters, "");
    }
    return j;
}

struct Tablets {
    int to = -1;
    FILE* from = nullptr;
    std::string ask(const std::string& command) {
        write_all(to, command + "\n");
        char line[256] = {0};
        if (!std::fgets(line, sizeof line, from)) return "";
        return line;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int tablets = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 200) : 150;
    const bool limits = argc > 2 && std::string(argv[2]) == "limits";
    const int seconds = argc > 3 ? std::max(5, std::atoi(argv[3])) : 15;
    const bool changing = argc > 4 && std::string(argv[4]) == "changing";
    const int rounds = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, 100) : changing ? 3 : 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The tablets' process, forked while this one has no other thread.
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
    if (pid_t child = ::fork(); child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        tablets_process(down[0], up[1]);
    } else if (child < 0) {
        return 1;
    }
    ::close(down[0]);
    ::close(up[1]);
    Tablets remote{down[1], ::fdopen(up[0], "r")};

    auto opened = open_temp_state("fanout");
    if (!opened) return 1;
    const fs::path dir = opened->dir;
    std::shared_ptr<AppState> state = std::move(opened->state);
    {
        auto db = state->db.lock();
        const auto now = static_cast<std::int64_t>(now_ms());
        std::vector<PairedDevice> added;
        for (int n = 0; n < tablets; ++n) {
            const std::string id = "fanout-" + std::to_string(n);
            if (!upsert_device_row(***db, id, "Tablet " + id, token_hash(token_of(n)), "127.0.0.2", LinkKind::Wifi,
                                   now))
                return 1;
            added.push_back(PairedDevice{id, "Tablet " + id, "127.0.0.2", LinkKind::Wifi, false, 0});
        }
        db->release();
        auto mem = state->state.lock();
        for (auto& d : added) (*mem)->devices.push_back(std::move(d));
        std::vector<Job> jobs;
        for (int i = 0; i < kJobs; ++i) jobs.push_back(unfinished_job(i, limits, now));
        (*mem)->jobs = std::move(jobs);
    }
    auto server = start_loopback_api(*state);
    if (!server) return 1;
    const std::uint16_t port = server->bound_port();

    // The jobs' text the first tick files for the next ones, filed beforehand
    // so that rest holds it.
    std::size_t message = 0;
    if (auto mem = state->state.lock()) {
        auto taken = take_events_message(**mem, &state->tablet_jobs);
        mem->release();
        message = write_events_message(taken, &state->tablet_jobs).size();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rest = status_mb("VmRSS");
    const double rate = static_cast<double>(message) / 4.0;
    std::printf("%d unfinished jobs (%s texts, %s queue): status message %.2f MB; each tablet reads %.0f KB/s; "
                "memory at rest %.0f MB\n",
                kJobs, limits ? "the longest" : "plain", changing ? "a changing" : "a static", message / 1e6,
                rate / 1e3, rest);

    // One upload and one cancel a second while the tablets read.
    int added = 0;
    auto change_queue = [&](const std::atomic<bool>& stop) {
        while (!stop) {
            for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop) break;
            const auto now = static_cast<std::int64_t>(now_ms());
            Job fresh = unfinished_job(kJobs + added, limits, now);
            ++added;
            auto mem = state->state.lock();
            if (!mem) break;
            auto& jobs = (*mem)->jobs.edit();
            push_job_front(jobs, std::move(fresh));
            for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
                if (!is_terminal(it->state)) {
                    it->state = JobState::Canceled;
                    it->finished_at_ms = now;
                    break;
                }
        }
    };

    auto run = [&](int count, const char* label) {
        reset_peak();
        std::string reply = remote.ask("open " + std::to_string(count) + " " + std::to_string(port) + " " +
                                       std::to_string(rate));
        int asked = 0, failed = 0;
        std::sscanf(reply.c_str(), "opened %d %d", &asked, &failed);
        const CpuSplit c0 = cpu_split();
        const auto w0 = Clock::now();
        std::atomic<bool> stop_changes{false};
        std::thread changes;
        if (changing) changes = std::thread(change_queue, std::cref(stop_changes));
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop_changes = true;
        if (changes.joinable()) changes.join();
        const CpuSplit c1 = cpu_split();
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double user = static_cast<double>(c1.user - c0.user) / hz;
        const double system = static_cast<double>(c1.system - c0.system) / hz;
        const double peak = status_mb("VmHWM") - rest, open_now = status_mb("VmRSS") - rest;
        reply = remote.ask("close");
        long long bytes = 0, frames = 0, messages = 0;
        int dropped = 0;
        std::sscanf(reply.c_str(), "closed %lld %lld %lld %d", &bytes, &frames, &messages, &dropped);
        std::printf("%s%d tablet(s) for %.0f s (%d failed to open): CPU user %.1f %% + system %.1f %% of one core; "
                    "memory above rest: peak %.0f MB, %.0f MB at the end\n",
                    label, count, wall, failed, 100.0 * user / wall, 100.0 * system / wall, peak, open_now);
        std::printf("  received %.0f MB in %lld frame(s) of data, %lld whole message(s); %d dropped by the server\n",
                    bytes / 1e6, frames, messages, dropped);
        double after[3];
        int at[3] = {1, 5, 10};
        for (int k = 0, slept = 0; k < 3; ++k) {
            std::this_thread::sleep_for(std::chrono::seconds(at[k] - slept));
            slept = at[k];
            after[k] = status_mb("VmRSS") - rest;
        }
        std::printf("  after they hung up, memory above rest: %.0f MB at 1 s, %.0f MB at 5 s, %.0f MB at 10 s\n",
                    after[0], after[1], after[2]);
    };
    run(1, "");
    for (int r = 1; r <= rounds; ++r) {
        const std::string label = rounds > 1 ? "round " + std::to_string(r) + ": " : "";
        run(tablets, label.c_str());
    }
    if (changing) std::printf("%d jobs arrived and as many were canceled\n", added);

    ::close(remote.to);
    ::wait(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::_Exit(0);
}
