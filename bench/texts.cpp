// What a tablet's texts make the core carry, replayed on loopback:
// - one tablet uploads N small photos (3,000 unless told), each with the
//   metadata texts of a round: ordinary ones; the largest the upload takes
//   (clientJobId and eventId 128 characters, eventName 200, layout and
//   outputIntent 64, under a tablet name of 100), once in plain letters and
//   once in a character that the JSON answers write as a six-byte escape;
//   and the hostile ones, a 40,000-character clientJobId with a
//   20,000-character eventName;
// - one job stored with a 45 MB deviceName, read back when the core starts
//   and asked for by its tablet (GET /v1/jobs/{id}).
// After each: the snapshot's and a tablet's status frame's size, the
// answer's size, the database's size, the core's peak resident size from
// the first upload (or from the start) on, and the share of one core that
// 6 s of rest take: a pass of the snapshot push and a tick of the print
// scheduler every 0.3 s on the bench's thread (push%), and the whole process
// meanwhile, the idle server and the database's background work included
// (all%), and the whole process in the 6 s after (then%). Each round runs in
// a process of its own.
//
//   bench_texts [uploads]
//
// Goals: snapshot and status frame under 1 MB, peak resident size under
// 500 MB, rest under 1 % of a core.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/time.h"
#include "image/image.h"
#include "json/json.h"
#include "pipeline/print_scheduler.h"
#include "print/cups_backend.h"
#include "server/api_server.h"
#include "server/events_socket.h"
#include "state/app_state.h"
#include "state/snapshot.h"
#include "support/loopback.h"
#include "support/process_stats.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBoundary = "kestrova-bench-boundary";

// One request on a fresh connection; the status and body of the answer.
std::pair<int, std::string> round_trip(std::uint16_t port, const std::string& request) {
    int fd = connect_loopback(port);
    if (fd < 0) return {0, "connect failed"};
    std::pair<int, std::string> out{0, ""};
    if (send_all(fd, request)) {
        std::string buf;
        char tmp[65536];
        std::size_t need = std::string::npos;
        for (;;) {
            auto end = buf.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                auto cl = buf.find("Content-Length: ");
                need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(buf.substr(cl + 16)) : 0);
            }
            if (need != std::string::npos && buf.size() >= need) break;
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        if (buf.size() > 12) out = {std::atoi(buf.c_str() + 9), buf.substr(std::min(buf.size(), buf.find("\r\n\r\n") + 4))};
    }
    ::close(fd);
    return out;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// A JSON string member, its value written by the JSON writer.
std::string member(std::string_view key, std::string_view value) {
    std::string out = ",\"";
    out += key;
    out += "\":";
    json::append_string(out, value);
    return out;
}

// The texts of one round of uploads: `client_id` gets the upload's number
// in front, the others are the same on every upload.
struct Texts {
    const char* name;
    std::string device_name;
    std::string client_id;
    std::string event_id;
    std::string event_name;
    std::string layout;
    std::string output_intent;
};

std::string upload_request(const std::string& token, const Texts& t, const std::string& jpeg, std::size_t n) {
    // The upload's number in front, and as much of the round's id as keeps its length.
    const std::string number = std::to_string(n);
    const std::size_t kept = t.client_id.size() - std::min(t.client_id.size(), number.size() + 1);
    const std::string id = number + "-" + t.client_id.substr(0, kept);
    std::string meta = "{\"copies\":1,\"frameWMm\":101.6,\"frameHMm\":152.4" + member("clientJobId", id);
    if (!t.event_id.empty()) meta += member("eventId", t.event_id);
    if (!t.event_name.empty()) meta += member("eventName", t.event_name);
    if (!t.layout.empty()) meta += member("layout", t.layout);
    if (!t.output_intent.empty()) meta += member("outputIntent", t.output_intent);
    meta += "}";
    std::string body;
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n";
    body += meta + "\r\n";
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n";
    body += jpeg;
    body += number;  // after the end marker: a new photo each time
    body += std::string("\r\n--") + kBoundary + "--\r\n";
    return "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string register_tablet(std::uint16_t port, const std::string& name) {
    std::string body = "{\"deviceId\":\"bench-tab\"" + member("deviceName", name) + "}";
    auto [status, answer] = round_trip(port, "POST /v1/devices/register HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                             "application/json\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    auto at = answer.find("\"token\":\"");
    if (status != 200 || at == std::string::npos) {
        std::fprintf(stderr, "registration answered %d %.200s\n", status, answer.c_str());
        return {};
    }
    return answer.substr(at + 9, 64);
}

// The peak resident size counts from here, freed memory given back first.
void reset_trimmed_peak() {
    ::malloc_trim(0);
    bench::reset_peak();
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::uint64_t database_bytes(const fs::path& data) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const char* name : {"assistant.sqlite3", "assistant.sqlite3-wal"}) {
        auto n = fs::file_size(data / name, ec);
        if (!ec) total += n;
    }
    return total;
}

// CPU time of this thread, or of the whole process, in ms.
double cpu_ms(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Rest {
    double push_percent = 0;     // the push and the scheduler, on this thread
    double process_percent = 0;  // the whole process meanwhile, the idle server included
    double later_percent = 0;    // the whole process in the next 6 s
};

// One core's share that 6 s of rest take: a pass of the snapshot push and a
// tick of the print scheduler every 0.3 s (the first of each beforehand).
Rest rest_percent(AppState& state) {
    std::shared_ptr<AppState> shared(&state, [](AppState*) {});
    auto start = [](PrintTask) { return true; };
    SnapshotPush push;
    auto emit = [](std::string_view, std::string_view) {};
    (void)scheduler_tick(shared, start);
    (void)push.pass(state, emit);
    auto window = [&](double* thread_percent) {
        auto wall0 = Clock::now();
        const double thread0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID), process0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        for (int k = 0; k < 20; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)push.pass(state, emit);
            (void)scheduler_tick(shared, start);
        }
        double wall = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        if (thread_percent) *thread_percent = 100.0 * (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread0) / wall;
        return 100.0 * (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process0) / wall;
    };
    Rest rest;
    rest.process_percent = window(&rest.push_percent);
    rest.later_percent = window(nullptr);
    return rest;
}

struct Sizes {
    std::size_t snapshot = 0;
    std::size_t frame = 0;
};

Sizes sizes(AppState& state) {
    Sizes s;
    if (auto snap = snapshot_json(state)) s.snapshot = snap->size();
    EventsMessage message;
    {
        auto mem = state.state.lock();
        message = take_events_message(**mem);
    }
    s.frame = write_events_message(message).size();
    return s;
}

struct Core {
    fs::path dir;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ApiServer> server;
    std::uint16_t port = 0;

    bool open() {
        auto st = open_app_state(dir / "data", dir / "photos", make_cups_backend());
        if (!st) {
            std::fprintf(stderr, "cannot open the state: %s\n", st.error().c_str());
            return false;
        }
        state = std::move(*st);
        ServerOptions opt;
        opt.host = "127.0.0.1";
        server = std::make_unique<ApiServer>(*state, build_router(*state), opt);
        if (!server->start()) return false;
        for (int i = 0; i < 500 && server->bound_port() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = server->bound_port();
        return port != 0;
    }
    void close() {
        if (server) server->stop();
        server.reset();
        state.reset();
    }
};

fs::path make_dir() {
    char tmpl[] = "/tmp/kestrova-bench-texts-XXXXXX";
    return ::mkdtemp(tmpl);
}

void print_line(const char* round, int accepted, int refused, double seconds, const Sizes& s, std::uint64_t db,
                double peak, Rest rest) {
    std::printf("%-38s %6d %7d %6.1f %9.3f %9.3f %9.1f %9.0f %6.2f %6.2f %6.2f\n", round, accepted, refused, seconds,
                mb(s.snapshot), mb(s.frame), mb(db), peak, rest.push_percent, rest.process_percent,
                rest.later_percent);
}

int upload_round(const Texts& t, std::size_t uploads) {
    Core core{make_dir()};
    if (!core.open()) return 1;
    const std::string token = register_tablet(core.port, t.device_name);
    if (token.empty()) return 1;
    const std::string jpeg = image::encode_jpeg(image::Image::blank(64, 48, image::PixelFormat::Rgb8), 85).value();
    reset_trimmed_peak();
    int accepted = 0, refused = 0;
    std::string first_refusal;
    auto t0 = Clock::now();
    for (std::size_t n = 1; n <= uploads; ++n) {
        auto [status, answer] = round_trip(core.port, upload_request(token, t, jpeg, n));
        if (status == 201) {
            ++accepted;
        } else {
            ++refused;
            if (first_refusal.empty()) first_refusal = std::to_string(status) + " " + answer.substr(0, 200);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Sizes s = sizes(*core.state);
    const Rest rest = rest_percent(*core.state);
    print_line(t.name, accepted, refused, seconds, s, database_bytes(core.dir / "data"), status_mb("VmHWM"), rest);
    if (!first_refusal.empty()) std::printf("  first refusal: %s\n", first_refusal.c_str());
    core.close();
    std::error_code ec;
    fs::remove_all(core.dir, ec);
    return 0;
}

// One job stored with a 45 MB deviceName, read back at start and asked for.
int stored_round() {
    Core core{make_dir()};
    if (!core.open()) return 1;
    const std::string token = register_tablet(core.port, "Booth A");
    if (token.empty()) return 1;
    {
        Job j;
        j.id = "0f8c2a4e-5b1d-4c3a-9e7f-000000000001";
        j.client_job_id = "stored-1";
        j.device_name = std::string(45'000'000, 'd');
        j.state = JobState::Queued;
        j.mime = "image/jpeg";
        j.sha256 = std::string(64, 'b');
        j.output_intent = "bordered";
        j.created_at_ms = static_cast<std::int64_t>(now_ms());
        std::string json;
        write_job_json(j, json, json::JsonForm::Stored);
        auto db = core.state->db.lock();
        auto r = (**db)->run("INSERT INTO jobs(id, device_id, client_job_id, json, file_path, updated_at_ms) "
                             "VALUES(?1, 'bench-tab', ?2, ?3, '', 1)",
                             j.id, j.client_job_id, json);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 1;
        }
    }
    core.close();
    reset_trimmed_peak();
    auto t0 = Clock::now();
    if (!core.open()) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    auto [status, answer] = round_trip(core.port, "GET /v1/jobs/stored-1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                      token + "\r\n\r\n");
    Sizes s = sizes(*core.state);
    const Rest rest = rest_percent(*core.state);
    print_line("stored 45 MB deviceName, start", 1, 0, seconds, s, database_bytes(core.dir / "data"),
               status_mb("VmHWM"), rest);
    std::printf("  GET /v1/jobs/stored-1: %d, %.3f MB\n", status, mb(answer.size()));
    core.close();
    std::error_code ec;
    fs::remove_all(core.dir, ec);
    return 0;
}

// Runs a round in a child process and waits for it.
template <class F>
void in_child(F round) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = round();
        std::fflush(stdout);
        std::_Exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (the round failed)\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t uploads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
    // U+0001: one character, written as a six-byte escape in every JSON answer.
    const std::string c = "\x01";
    const Texts rounds[] = {
        {"ordinary texts", "Booth A", "booth-a-0000000000", "wedding-2026-12-14", "Pernikahan Sari & Adi", "single",
         "borderless"},
        {"largest allowed texts, letters", repeat("x", 100), repeat("x", 128), repeat("x", 128), repeat("x", 200),
         repeat("x", 64), repeat("x", 64)},
        {"largest allowed texts, escaped", repeat(c, 100), repeat(c, 128), repeat(c, 128), repeat(c, 200), repeat(c, 64),
         repeat(c, 64)},
        {"clientJobId 40,000, eventName 20,000", "Booth A", repeat("i", 40'000), "", repeat("e", 20'000), "", ""},
    };
    std::printf("%zu uploads of a 64 x 48 JPEG from one tablet per round; sizes in MB, peak resident size in MB\n",
                uploads);
    std::printf("%-38s %6s %7s %6s %9s %9s %9s %9s %6s %6s %6s\n", "round", "taken", "refused", "s", "snapshot",
                "frame", "database", "peak RSS", "push%", "all%", "then%");
    for (const Texts& t : rounds) in_child([&] { return upload_round(t, uploads); });
    in_child([] { return stored_round(); });
    std::printf("push%%: the snapshot push and the print scheduler at rest, share of one core; all%%: the whole "
                "process meanwhile; then%%: the whole process in the next 6 s\n");
    std::printf("goals: snapshot and status frame under 1 MB, peak RSS under 500 MB, rest under 1 %% of a core\n");
    return 0;
}
