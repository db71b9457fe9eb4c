// Photo upload on loopback, from the first byte sent to the tablet's answer:
// streaming into `incoming` with the hash, verification (format, pixel count,
// decode), the tile preview, the stored job and the filed photo. Measured
// against djpeg decoding the same file in the same run, then 8 tablets
// uploading at once: throughput and the process's peak memory.
//
//   bench_upload [--benchmark_min_time=2]
//
// Every upload carries a few different bytes after the JPEG's end marker, so
// each is a new photo with its own hash and previews, as at an event.
// Goals: ours / djpeg at most 1.5; with 8 uploaders no refusal and a peak
// resident size of at most 400 MB.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "print/cups_backend.h"
#include "base/files.h"
#include "server/api_server.h"
#include "state/app_state.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

constexpr const char* kPhoto = "landing-5120x2880.jpg";
constexpr const char* kBoundary = "kestrova-bench-boundary";

fs::path g_work;
std::string g_jpeg;
std::uint16_t g_port = 0;
std::string g_token;
std::atomic<std::uint64_t> g_seq{0};

int connect_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(g_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One request on a fresh connection; the status and body of the answer.
std::pair<int, std::string> round_trip(const std::string& head, std::string_view body) {
    int fd = connect_loopback();
    if (fd < 0) return {0, "connect failed"};
    std::pair<int, std::string> out{0, ""};
    if (send_all(fd, head) && send_all(fd, body)) {
        std::string buf;
        char tmp[16384];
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

// The multipart body of one upload, made before the clock starts.
std::string upload_body(std::uint64_t n) {
    std::string id = "bench-" + std::to_string(n);
    std::string body;
    body.reserve(g_jpeg.size() + 512);
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n";
    body += "{\"clientJobId\":\"" + id + "\",\"copies\":1,\"frameWMm\":152.4,\"frameHMm\":101.6}\r\n";
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n";
    body += g_jpeg;
    body += id;  // after the end marker: a new photo each time
    body += std::string("\r\n--") + kBoundary + "--\r\n";
    return body;
}

std::string upload_head(std::size_t length) {
    return "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + g_token +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The photo folder grows by one file per upload; clear it between rounds.
void clear_photos() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(g_work / "photos", ec)) fs::remove_all(e.path(), ec);
}

// A whole-number member of the answer's JSON ("uploadMs", "verifyMs"), or -1.
double json_number(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

void BM_Upload(benchmark::State& st) {
    double receive_ms = 0, verify_ms = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::string body = upload_body(++g_seq);
        std::string head = upload_head(body.size());
        st.ResumeTiming();
        auto [status, answer] = round_trip(head, body);
        if (status != 201) return st.SkipWithError(("upload answered " + std::to_string(status) + " " + answer).c_str());
        st.PauseTiming();
        receive_ms += json_number(answer, "uploadMs");
        verify_ms += json_number(answer, "verifyMs");
        clear_photos();
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * g_jpeg.size()));
    // Where the time goes, as the job's own timeline measures it.
    st.counters["receive_ms"] = benchmark::Counter(receive_ms, benchmark::Counter::kAvgIterations);
    st.counters["verify_ms"] = benchmark::Counter(verify_ms, benchmark::Counter::kAvgIterations);
}

void BM_Djpeg(benchmark::State& st) {
    const std::string in = (g_work / kPhoto).string();
    for (auto _ : st) {
        const char* argv[] = {"djpeg", "-outfile", "/dev/null", in.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return st.SkipWithError("djpeg not found (apt: libjpeg-turbo-progs)");
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return st.SkipWithError("djpeg failed");
    }
}

class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ms[r.run_name.function_name] =
                    r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// 8 tablets, each sending `each` photos one after the other.
void concurrent_round(int tablets, int each) {
    std::atomic<int> refused{0};
    std::string first_refusal;
    std::mutex m;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < tablets; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                const std::string body = upload_body(++g_seq);  // one body per tablet in memory at a time
                auto [status, answer] = round_trip(upload_head(body.size()), body);
                if (status != 201) {
                    ++refused;
                    std::lock_guard g(m);
                    if (first_refusal.empty()) first_refusal = std::to_string(status) + " " + answer;
                }
            }
        });
    for (auto& th : threads) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    clear_photos();
    int total = tablets * each;
    std::printf("\n%d uploaders x %d photos of %.1f MB: %.2f s, %.2f photos/s, %.1f MB/s, refused %d%s%s\n", tablets,
                each, g_jpeg.size() / 1e6, secs, total / secs, total * g_jpeg.size() / 1e6 / secs, refused.load(),
                first_refusal.empty() ? "" : ", first: ", first_refusal.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path photos = KESTROVA_PHOTOS_DIR;
    char tmpl[] = "/tmp/kestrova-bench-upload-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_work = tmpl;
    std::error_code ec;
    fs::copy_file(photos / kPhoto, g_work / kPhoto, ec);  // the original is never touched
    if (ec) {
        std::fprintf(stderr, "cannot copy %s: %s\n", (photos / kPhoto).c_str(), ec.message().c_str());
        return 1;
    }
    auto bytes = read_file(g_work / kPhoto);
    if (!bytes) return 1;
    g_jpeg = std::move(*bytes);

    auto state = open_app_state(g_work / "data", g_work / "photos", make_cups_backend());
    if (!state) {
        std::fprintf(stderr, "cannot open the state: %s\n", state.error().c_str());
        return 1;
    }
    ServerOptions opt;
    opt.port = 0;
    opt.host = "127.0.0.1";
    ApiServer server(**state, build_router(**state), opt);
    if (auto r = server.start(); !r) return 1;
    for (int i = 0; i < 500 && server.bound_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_port = server.bound_port();
    {
        auto [status, answer] = round_trip(
            "POST /v1/devices/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 45\r\n\r\n",
            R"({"deviceId":"bench-tab","deviceName":"Bench"})");
        auto at = answer.find("\"token\":\"");
        if (status != 200 || at == std::string::npos) {
            std::fprintf(stderr, "registration failed: %d %s\n", status, answer.c_str());
            return 1;
        }
        g_token = answer.substr(at + 9, 64);
    }

    benchmark::RegisterBenchmark("upload_to_answer/landing-5120x2880.jpg", BM_Upload)
        ->MinTime(2.0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("djpeg/landing-5120x2880.jpg", BM_Djpeg)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    double ours = rep.ms["upload_to_answer/landing-5120x2880.jpg"], djpeg = rep.ms["djpeg/landing-5120x2880.jpg"];
    std::printf("\nupload of a 5120 x 2880 JPEG on loopback, milliseconds to the answer\n");
    std::printf("%10s %10s %10s\n", "ours", "djpeg", "ratio");
    std::printf("%10.2f %10.2f %10.3f   (goal: at most 1.5)\n", ours, djpeg, djpeg > 0 ? ours / djpeg : 0.0);

    concurrent_round(8, 4);
    std::printf("peak resident size of this process (server and clients): %.1f MB (goal: at most 400 MB)\n",
                peak_rss_kb() / 1024.0);

    server.stop();
    state->reset();
    fs::remove_all(g_work, ec);
    return 0;
}
