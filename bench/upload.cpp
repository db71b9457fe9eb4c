// Photo upload on loopback, on every sample photo:
// - from the first byte sent to the tablet's answer (streaming into
//   `incoming` with the hash, verification, the tile preview, the stored job
//   and the filed photo), against djpeg decoding the same file;
// - the receiving step alone (multipart reading, hashing, writing the staged
//   file, as the job's own timeline measures it), against a plain receiver on
//   the same loopback that only hashes and writes the same bytes;
// then 8 tablets uploading at once, and 8 uploads at once of a 50-megapixel
// progressive JPEG to a server in a process of its own, whose peak resident
// size is read from /proc, once with the decode budget and once without.
//
//   bench_upload [--benchmark_min_time=2]
//
// The sample photos are read from the shared data folder, or from the folder
// named by KESTROVA_PHOTOS_DIR.
//
// Every upload carries a few different bytes after the JPEG's end marker, so
// each is a new photo with its own hash and previews, as at an event.
// Upload and djpeg are then taken again as medians of 9 alternated pairs
// with the load average, and the decode alone with coefficient memory of its
// own against a kept arena, alternated the same way.
//
// Goals: upload / djpeg at most 1.2 on each photo; receiving at least
// 600 MB/s; 8 uploads of a 50 MP progressive JPEG with no refusal and a
// server peak resident size of at most 700 MB.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "image/image.h"
#include "image/resize.h"
#include "print/cups_backend.h"
#include "server/api_server.h"
#include "storage/previews.h"
#include "state/app_state.h"
#include "support/loopback.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPhotos[] = {"landing-5120x2880.jpg", "landing-portrait-1622x2880.jpg", "rhythm-3840x2400.jpg"};
constexpr const char* kBoundary = "kestrova-bench-boundary";

fs::path g_work;
std::map<std::string, std::string> g_jpegs;  // sample name to its bytes
std::atomic<std::uint64_t> g_seq{0};

// One server to upload to: its port and a paired tablet's token.
struct Target {
    std::uint16_t port = 0;
    std::string token;
};
Target g_local;

// One request on a fresh connection; the status and body of the answer.
std::pair<int, std::string> round_trip(std::uint16_t port, const std::string& head, std::string_view body) {
    int fd = connect_loopback(port);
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
std::string upload_body(const std::string& jpeg, std::uint64_t n) {
    std::string id = "bench-" + std::to_string(n);
    std::string body;
    body.reserve(jpeg.size() + 512);
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n";
    body += "{\"clientJobId\":\"" + id + "\",\"copies\":1,\"frameWMm\":152.4,\"frameHMm\":101.6}\r\n";
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n";
    body += jpeg;
    body += id;  // after the end marker: a new photo each time
    body += std::string("\r\n--") + kBoundary + "--\r\n";
    return body;
}

std::string upload_head(const Target& t, std::size_t length) {
    return "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + t.token +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string register_tablet(std::uint16_t port) {
    auto [status, answer] = round_trip(
        port,
        "POST /v1/devices/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 45\r\n\r\n",
        R"({"deviceId":"bench-tab","deviceName":"Bench"})");
    auto at = answer.find("\"token\":\"");
    if (status != 200 || at == std::string::npos) return {};
    return answer.substr(at + 9, 64);
}

// The photo folder grows by one file per upload; clear it between rounds.
void clear_photos(const fs::path& root) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
}

// A whole-number member of the answer's JSON ("uploadMs", "verifyMs"), or -1.
double json_number(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 3);
}

// Receiving time per photo, in ms: ours from the job's timeline, the plain
// receiver's from its own clock.
std::map<std::string, double> g_receive_ms, g_plain_ms;

void BM_Upload(benchmark::State& st, std::string photo) {
    const std::string& jpeg = g_jpegs[photo];
    double receive_ms = 0, verify_ms = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::string body = upload_body(jpeg, ++g_seq);
        std::string head = upload_head(g_local, body.size());
        st.ResumeTiming();
        auto [status, answer] = round_trip(g_local.port, head, body);
        if (status != 201) return st.SkipWithError(("upload answered " + std::to_string(status) + " " + answer).c_str());
        st.PauseTiming();
        receive_ms += json_number(answer, "uploadMs");
        verify_ms += json_number(answer, "verifyMs");
        clear_photos(g_work / "photos");
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * jpeg.size()));
    // Where the time goes, as the job's own timeline measures it.
    st.counters["receive_ms"] = benchmark::Counter(receive_ms, benchmark::Counter::kAvgIterations);
    st.counters["verify_ms"] = benchmark::Counter(verify_ms, benchmark::Counter::kAvgIterations);
    g_receive_ms[photo] = receive_ms / static_cast<double>(st.iterations());
}

// djpeg decoding the photo to nothing; an error text when it cannot run.
std::optional<std::string> run_djpeg(const std::string& in) {
    const char* argv[] = {"djpeg", "-outfile", "/dev/null", in.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return "djpeg not found (apt: libjpeg-turbo-progs)";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "djpeg failed";
    return std::nullopt;
}

void BM_Djpeg(benchmark::State& st, std::string photo) {
    const std::string in = (g_work / photo).string();
    for (auto _ : st)
        if (auto e = run_djpeg(in)) return st.SkipWithError(e->c_str());
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class F>
double ms_of(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Upload to answer and djpeg of the same photo, one after the other, `pairs`
// times: the medians of each, so both see the same moments of the machine.
void alternated_upload_and_djpeg(const std::string& photo, int pairs) {
    const std::string& jpeg = g_jpegs[photo];
    const std::string in = (g_work / photo).string();
    std::vector<double> ours, ref;
    const double load0 = load_average();
    for (int i = 0; i < pairs; ++i) {
        std::string body = upload_body(jpeg, ++g_seq);
        std::string head = upload_head(g_local, body.size());
        int status = 0;
        ours.push_back(ms_of([&] { status = round_trip(g_local.port, head, body).first; }));
        clear_photos(g_work / "photos");
        if (status != 201) {
            std::printf("%-32s the upload answered %d\n", photo.c_str(), status);
            return;
        }
        std::optional<std::string> failed;
        ref.push_back(ms_of([&] { failed = run_djpeg(in); }));
        if (failed) {
            std::printf("%-32s %s\n", photo.c_str(), failed->c_str());
            return;
        }
    }
    const double a = median(ours), b = median(ref);
    std::printf("%-32s %10.1f %10.1f %8.3f %11.1f-%.1f   (goal: at most 1.2)\n", photo.c_str(), a, b, a / b, load0,
                load_average());
}

// Decoding alone, as verification does (every block read, the picture put out
// at the tile's scale), with coefficient memory of each decode's own and with
// an arena kept from one decode to the next, alternated.
void alternated_decode(const std::string& photo, int pairs) {
    auto reader = image::ImageReader::from_bytes(g_jpegs[photo]);
    auto full = reader.dimensions();
    if (!full) return;
    const PreviewSize tile[] = {PreviewSize::Tile};
    const image::Size at_least = preview_decode_size(*full, tile);
    image::CoefficientArena arena(64ull << 20);
    (void)decode_preview(reader, at_least, &arena);
    std::vector<double> a, b;
    for (int i = 0; i < pairs; ++i) {
        a.push_back(ms_of([&] { benchmark::DoNotOptimize(decode_preview(reader, at_least)); }));
        b.push_back(ms_of([&] { benchmark::DoNotOptimize(decode_preview(reader, at_least, &arena)); }));
    }
    std::printf("%-32s %10.1f %10.1f %8.3f %11.1f\n", photo.c_str(), median(a), median(b), median(b) / median(a),
                load_average());
}

// The reference receiver: reads a request's header, then exactly its body,
// hashing it and writing it to a file in the same data folder, as fast as
// plain reads and writes go. Each transfer's time runs from the end of the
// header to the last byte written.
class PlainReceiver {
public:
    PlainReceiver() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~PlainReceiver() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    double last_ms() const { return last_ms_; }

private:
    void loop() {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // The header is peeked at, then taken off exactly, so the body's
            // bytes all come through the loop below.
            std::string head;
            for (;;) {
                ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
                if (n <= 0) break;
                std::string_view seen(buf.data(), static_cast<std::size_t>(n));
                auto end = seen.find("\r\n\r\n");
                if (end != std::string_view::npos) {
                    head.assign(seen.substr(0, end + 4));
                    (void)::recv(fd, buf.data(), head.size(), MSG_WAITALL);
                    break;
                }
            }
            auto cl = head.find("Content-Length: ");
            std::size_t left = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
            auto t0 = Clock::now();
            const fs::path file = g_work / "data" / "incoming" / "plain.part";
            int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            Sha256 sha;
            while (left > 0) {
                ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), left), 0);
                if (n <= 0) break;
                sha.update(buf.data(), static_cast<std::size_t>(n));
                write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
                left -= static_cast<std::size_t>(n);
            }
            std::string digest = sha.finish_hex();
            ::close(out);
            last_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            ::unlink(file.c_str());
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + digest;
            send_all(fd, answer);
            ::close(fd);
        }
    }
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<double> last_ms_{0};
};

PlainReceiver* g_plain = nullptr;

void BM_PlainReceive(benchmark::State& st, std::string photo) {
    const std::string& jpeg = g_jpegs[photo];
    double total = 0;
    for (auto _ : st) {
        st.PauseTiming();
        std::string body = upload_body(jpeg, ++g_seq);
        std::string head = upload_head(g_local, body.size());
        st.ResumeTiming();
        auto [status, answer] = round_trip(g_plain->port(), head, body);
        if (status != 200) return st.SkipWithError("the plain receiver failed");
        total += g_plain->last_ms();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * jpeg.size()));
    g_plain_ms[photo] = total / static_cast<double>(st.iterations());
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

struct Round {
    double seconds = 0;
    int refused = 0;
    std::string first_refusal;
};

// `tablets` uploaders at once, each sending `each` photos one after the other.
Round concurrent_round(const Target& target, const std::string& jpeg, int tablets, int each) {
    Round out;
    std::atomic<int> refused{0};
    std::mutex m;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < tablets; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                const std::string body = upload_body(jpeg, ++g_seq);  // one body per tablet in memory at a time
                auto [status, answer] = round_trip(target.port, upload_head(target, body.size()), body);
                if (status != 201) {
                    ++refused;
                    std::lock_guard g(m);
                    if (out.first_refusal.empty()) out.first_refusal = std::to_string(status) + " " + answer;
                }
            }
        });
    for (auto& th : threads) th.join();
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.refused = refused;
    return out;
}

// ---- a server in a process of its own ---------------------------------------

// A tablet server forked before this process has threads or large buffers,
// so its resident size is its own. It serves until it is killed, or until
// this process ends (its parent-death signal).
struct ServerProcess {
    pid_t pid = -1;
    Target target;
    fs::path photos;
};

ServerProcess fork_server(const std::string& name, std::optional<std::uint64_t> budget_bytes) {
    ServerProcess sp;
    const fs::path root = g_work / name;
    sp.photos = root / "photos";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return sp;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        std::uint16_t port = 0;
        auto state = open_app_state(root / "data", sp.photos, make_cups_backend());
        if (state) {
            if (budget_bytes) (*state)->decode_budget = std::make_unique<MemoryBudget>(*budget_bytes);
            ServerOptions opt;
            opt.port = 0;
            opt.host = "127.0.0.1";
            auto* server = new ApiServer(**state, build_router(**state), opt);  // lives until _exit
            if (server->start()) {
                for (int i = 0; i < 500 && server->bound_port() == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                port = server->bound_port();
            }
        }
        (void)!::write(ready[1], &port, sizeof port);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    sp.pid = pid;
    std::uint16_t port = 0;
    if (::read(ready[0], &port, sizeof port) == sizeof port) sp.target.port = port;
    ::close(ready[0]);
    return sp;
}

// VmHWM of a process, in MB.
double peak_rss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

void end_server(ServerProcess& sp) {
    if (sp.pid <= 0) return;
    ::kill(sp.pid, SIGKILL);
    int status = 0;
    ::waitpid(sp.pid, &status, 0);
    sp.pid = -1;
}

// A 50-megapixel progressive JPEG (9000 x 5625, no chroma subsampling, as a
// camera's finest setting writes) made from the 16:10 sample with cjpeg.
std::optional<std::string> make_50mp_progressive() {
    auto src = image::ImageReader::open((g_work / "rhythm-3840x2400.jpg").string());
    if (!src) return std::nullopt;
    auto img = src->decode();
    if (!img) return std::nullopt;
    image::Image big = image::resize_lanczos3(*img, {9000, 5625}, 4);
    img->pixels = {};
    const fs::path ppm = g_work / "big.ppm", jpg = g_work / "big.jpg";
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << big.width << " " << big.height << "\n255\n";
        out.write(reinterpret_cast<const char*>(big.pixels.data()), static_cast<std::streamsize>(big.pixels.size()));
    }
    big.pixels = {};
    const std::string in = ppm.string(), outname = jpg.string();
    const char* argv[] = {"cjpeg", "-progressive", "-quality", "92", "-sample", "1x1", "-outfile", outname.c_str(),
                          in.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cjpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove(ppm);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    auto bytes = read_file(jpg);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void big_round(ServerProcess& sp, const std::string& label, const std::string& jpeg) {
    sp.target.token = sp.target.port ? register_tablet(sp.target.port) : std::string();
    if (sp.target.token.empty()) {
        std::printf("%-22s the server did not start\n", label.c_str());
        return;
    }
    const double idle = peak_rss_mb(sp.pid);
    Round r = concurrent_round(sp.target, jpeg, 8, 1);
    const double peak = peak_rss_mb(sp.pid);
    std::printf("%-22s %8.2f s %8.0f MB %8.0f MB %8d   (goal: at most 700 MB, none refused)%s%s\n", label.c_str(),
                r.seconds, idle, peak, r.refused, r.first_refusal.empty() ? "" : "  first: ",
                r.first_refusal.c_str());
    clear_photos(sp.photos);
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("KESTROVA_PHOTOS_DIR");
    const fs::path photos = env && *env ? env : KESTROVA_PHOTOS_DIR;
    char tmpl[] = "/tmp/kestrova-bench-upload-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_work = tmpl;

    // Forked first, while this process is small and has no threads.
    ServerProcess budgeted = fork_server("budgeted", std::nullopt);
    ServerProcess unbounded = fork_server("unbounded", UINT64_MAX);

    std::error_code ec;
    for (const char* name : kPhotos) {
        fs::copy_file(photos / name, g_work / name, ec);  // the originals are never touched
        auto bytes = ec ? std::expected<std::string, std::string>(std::unexpected(ec.message())) : read_file(g_work / name);
        if (!bytes) {
            std::fprintf(stderr, "cannot read %s: %s\n", (photos / name).c_str(), bytes.error().c_str());
            return 1;
        }
        g_jpegs[name] = std::move(*bytes);
    }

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
    g_local.port = server.bound_port();
    g_local.token = register_tablet(g_local.port);
    if (g_local.token.empty()) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }
    PlainReceiver plain;
    g_plain = &plain;

    for (const char* name : kPhotos) {
        benchmark::RegisterBenchmark((std::string("upload_to_answer/") + name).c_str(), BM_Upload, std::string(name))
            ->MinTime(2.0)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("djpeg/") + name).c_str(), BM_Djpeg, std::string(name))
            ->MinTime(2.0)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("plain_receive/") + name).c_str(), BM_PlainReceive, std::string(name))
            ->MinTime(1.0)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::printf("\nupload on loopback to the answer, milliseconds, against djpeg of the same file\n");
    std::printf("%-32s %10s %10s %10s\n", "photo", "ours", "djpeg", "ratio");
    for (const char* name : kPhotos) {
        double ours = rep.ms[std::string("upload_to_answer/") + name], djpeg = rep.ms[std::string("djpeg/") + name];
        std::printf("%-32s %10.2f %10.2f %10.3f   (goal: at most 1.2)\n", name, ours, djpeg,
                    djpeg > 0 ? ours / djpeg : 0.0);
    }
    constexpr int kPairs = 9;
    std::printf("\nthe same, medians of %d alternated pairs, with the load average before and after\n", kPairs);
    std::printf("%-32s %10s %10s %8s %14s\n", "photo", "ours", "djpeg", "ratio", "load");
    for (const char* name : kPhotos) alternated_upload_and_djpeg(name, kPairs);
    std::printf("\ndecoding alone at the tile's scale, ms: coefficients in memory of each decode's own, "
                "and in a kept arena (medians of %d alternated pairs)\n", kPairs);
    std::printf("%-32s %10s %10s %8s %11s\n", "photo", "own", "arena", "ratio", "load");
    alternated_decode("rhythm-3840x2400.jpg", kPairs);

    std::printf("\nreceiving the body (multipart, hash, staged file), ms and MB/s, against a plain hash + write\n");
    std::printf("%-32s %10s %10s %10s %10s\n", "photo", "ours", "plain", "ratio", "ours MB/s");
    for (const char* name : kPhotos) {
        double ours = g_receive_ms[name], ref = g_plain_ms[name];
        double mbs = ours > 0 ? g_jpegs[name].size() / 1e3 / ours : 0.0;
        std::printf("%-32s %10.2f %10.2f %10.3f %10.0f   (goal: at least 600 MB/s)\n", name, ours, ref,
                    ref > 0 ? ours / ref : 0.0, mbs);
    }

    {
        const std::string& jpeg = g_jpegs["landing-5120x2880.jpg"];
        Round r = concurrent_round(g_local, jpeg, 8, 4);
        clear_photos(g_work / "photos");
        std::printf("\n8 uploaders x 4 photos of %.1f MB: %.2f s, %.2f photos/s, %.1f MB/s, refused %d%s%s\n",
                    jpeg.size() / 1e6, r.seconds, 32 / r.seconds, 32 * jpeg.size() / 1e6 / r.seconds, r.refused,
                    r.first_refusal.empty() ? "" : ", first: ", r.first_refusal.c_str());
    }

    auto big = make_50mp_progressive();
    if (!big) {
        std::printf("\ncannot make the 50-megapixel progressive JPEG (apt: libjpeg-turbo-progs)\n");
    } else {
        std::printf("\n8 uploads at once of a 50 MP progressive JPEG (9000 x 5625, %.1f MB), server in its own process\n",
                    big->size() / 1e6);
        std::printf("%-22s %10s %11s %11s %8s\n", "server", "time", "idle RSS", "peak RSS", "refused");
        big_round(budgeted, "decode budget " + std::to_string(kDefaultDecodeBudgetMb) + " MiB", *big);
        big_round(unbounded, "no decode budget", *big);
    }
    end_server(budgeted);
    end_server(unbounded);

    server.stop();
    state->reset();
    fs::remove_all(g_work, ec);
    return 0;
}
