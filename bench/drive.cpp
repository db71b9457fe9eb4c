// The Drive copy and the QR picture against the system's own tools, in the
// same run on the same files:
//   first pass   200 photos of 8 MB copied into an empty Drive folder,
//                against `cp -r` of the same event folder, taking turns
//                over 7 rounds and comparing the best of each;
//   quiet pass   10,000 files already copied (10 events of 1,000), against
//                `find <event folders> <Drive folders> -type f -printf '%s\n'`;
//   QR picture   a 1,000-character link to a PNG file, against `qrencode -o`.
//
//   bench_drive [--benchmark_min_time=2]
//
// Goals (ours / reference): first pass at most 1.1, quiet pass at most 2,
// QR picture at most 1. The photos are the sample photo's bytes repeated to
// 8 MB, each file a little different. Everything lives in a folder under
// /tmp that is removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "photos/drive_copy.h"
#include "photos/qr.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

constexpr int kPhotos = 200;
constexpr std::size_t kPhotoBytes = 8u << 20;
constexpr int kQuietEvents = 10;
constexpr int kQuietFiles = 1000;

fs::path g_work;
std::string g_link;

bool run(const std::vector<std::string>& args, const char* out_file = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file, O_WRONLY | O_TRUNC | O_CREAT, 0644);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One timed first pass into an empty Drive folder, in milliseconds (or a
// negative number when it failed). Earlier writes are flushed first, outside
// the timed part, for both sides alike.
double first_pass_ms(bool ours) {
    const fs::path drive = g_work / "drive-first";
    fs::remove_all(drive);
    fs::create_directories(drive);
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = ours ? copy_shared_events(drive, g_work / "photos", {{"ev", "Pesta"}}).copied == kPhotos
                   : run({"cp", "-r", (g_work / "photos/Pesta").string(), (drive / "Pesta").string()});
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(drive);
    return ok ? ms : -1;
}

// The disk is shared and noisy: the two sides take turns, and the best round
// of each side is compared (the medians are printed too).
std::pair<double, double> first_pass_best(int rounds) {
    std::vector<double> ours, cp;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(first_pass_ms(true));
        cp.push_back(first_pass_ms(false));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    for (int i = 0; i < rounds; ++i) std::printf("first pass round %d: ours %.0f ms, cp -r %.0f ms\n", i + 1, ours[i], cp[i]);
    std::printf("first pass medians: ours %.0f ms, cp -r %.0f ms\n", median(ours), median(cp));
    return {best(ours), best(cp)};
}

std::vector<SharedEventDir> quiet_events() {
    std::vector<SharedEventDir> events;
    for (int e = 0; e < kQuietEvents; ++e) events.push_back({fmt::format("ev{}", e), fmt::format("Acara {}", e)});
    return events;
}

void BM_QuietPassOurs(benchmark::State& st) {
    auto events = quiet_events();
    for (auto _ : st) {
        auto pass = copy_shared_events(g_work / "quiet-drive", g_work / "quiet", events);
        if (pass.copied != 0 || pass.failed != 0) return st.SkipWithError("a quiet pass copied something");
    }
}

void BM_QuietPassFind(benchmark::State& st) {
    std::vector<std::string> args{"find"};
    for (const auto& e : quiet_events()) {
        args.push_back((g_work / "quiet" / e.dir).string());
        args.push_back((g_work / "quiet-drive/Kestrova" / e.dir).string());
    }
    for (const char* a : {"-type", "f", "-printf", "%s\n"}) args.push_back(a);
    for (auto _ : st)
        if (!run(args)) return st.SkipWithError("find failed");
}

void BM_QrOurs(benchmark::State& st) {
    const fs::path out = g_work / "qr-ours.png";
    for (auto _ : st) {
        auto png = render_qr_png(g_link);
        if (!png) return st.SkipWithError(png.error().c_str());
        if (!write_file_atomic(out, *png)) return st.SkipWithError("write failed");
    }
}

void BM_QrQrencode(benchmark::State& st) {
    const std::string out = (g_work / "qr-ref.png").string();
    for (auto _ : st)
        if (!run({"qrencode", "-l", "M", "-o", out, g_link})) return st.SkipWithError("qrencode failed (apt: qrencode)");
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

bool prepare() {
    const char* dir = std::getenv("KESTROVA_PHOTOS_DIR");  // a checkout elsewhere than beside the data
    auto sample = read_file(fs::path(dir ? dir : KESTROVA_PHOTOS_DIR) / "landing-5120x2880.jpg");
    if (!sample || sample->empty()) return false;
    std::string photo;
    while (photo.size() < kPhotoBytes) photo += *sample;
    photo.resize(kPhotoBytes);
    for (int i = 0; i < kPhotos; ++i) {
        std::string bytes = photo;
        std::snprintf(bytes.data() + bytes.size() - 16, 16, "%015d", i);
        if (!write_file_atomic(g_work / "photos/Pesta" / fmt::format("foto-{:03}.jpg", i), bytes)) return false;
    }
    for (const auto& e : quiet_events()) {
        fs::create_directories(g_work / "quiet" / e.dir);
        fs::create_directories(g_work / "quiet-drive/Kestrova" / e.dir);
        for (int f = 0; f < kQuietFiles; ++f) {
            std::string bytes(100 + f % 900, 'x');
            auto name = fmt::format("foto-{:04}.jpg", f);
            if (!write_file_atomic(g_work / "quiet" / e.dir / name, bytes)) return false;
            if (!write_file_atomic(g_work / "quiet-drive/Kestrova" / e.dir / name, bytes)) return false;
        }
    }
    g_link = "https://drive.google.com/drive/folders/";
    for (std::size_t i = 0; g_link.size() < 1000; ++i) g_link += "1AbCdEfGhIjKlMnOpQrStUvWxYz-_0123456789"[i % 39];
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/kestrova-bench-drive-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_work = tmpl;
    for (const char* d : {"photos/Pesta", "quiet", "quiet-drive/Kestrova"}) fs::create_directories(g_work / d);
    if (!prepare()) {
        std::fprintf(stderr, "cannot prepare the bench files in %s\n", g_work.c_str());
        fs::remove_all(g_work);
        return 1;
    }

    benchmark::RegisterBenchmark("quiet_pass/ours", BM_QuietPassOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("quiet_pass/find", BM_QuietPassFind)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("qr_png/ours", BM_QrOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("qr_png/qrencode", BM_QrQrencode)->Unit(benchmark::kMillisecond)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    Collect reporter;
    auto [first_ours, first_cp] = first_pass_best(7);
    if (first_ours >= 0 && first_cp >= 0) {
        reporter.ms["first_pass/ours"] = first_ours;
        reporter.ms["first_pass/cp"] = first_cp;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    struct Pair { const char* what; const char* ours; const char* ref; double goal; };
    for (auto p : {Pair{"first pass, 200 x 8 MB (best)", "first_pass/ours", "first_pass/cp", 1.1},
                   Pair{"quiet pass, 10,000 files", "quiet_pass/ours", "quiet_pass/find", 2.0},
                   Pair{"QR PNG, 1,000 characters", "qr_png/ours", "qr_png/qrencode", 1.0}}) {
        if (!reporter.ms.count(p.ours) || !reporter.ms.count(p.ref)) continue;
        double a = reporter.ms[p.ours], b = reporter.ms[p.ref];
        std::printf("%-33s ours %9.2f ms  reference %9.2f ms  ratio %.2f (goal <= %.1f)\n", p.what, a, b, a / b, p.goal);
    }
    fs::remove_all(g_work);
    return 0;
}
