// The live screen's background picture: ours (read, decode, area-average to
// 2560 on the longer side, JPEG quality 86) against vipsthumbnail making the
// same 2560 x 2560-bounded quality-86 JPEG of the same file in the same run,
// on every sample photo and on a 24 MP photo.
//
//   bench_live_background [--benchmark_min_time=2]
//
// The sample photos are read from ../shared/data/photos beside the checkout,
// or from the folder named by KESTROVA_PHOTOS_DIR. The 24 MP photo (6000 x 4000) is made once from the largest sample photo,
// enlarged with Lanczos and encoded at quality 92, in a private folder.
// Prints Google Benchmark's table, then both figures per photo and the ratio
// ours / vipsthumbnail (lower is better; the goal is at most 1.0).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "image/image.h"
#include "image/resize.h"
#include "live/background.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

fs::path g_work;

// vipsthumbnail on one photo, or with no photo at all (its start-up alone,
// which is part of every figure of the reference).
bool run_vipsthumbnail(const fs::path& in, const fs::path& out) {
    std::string out_arg = out.string() + "[Q=86]";
    std::string in_arg = in.string();
    const char* work[] = {"vipsthumbnail", in_arg.c_str(), "-s", "2560x2560", "-o", out_arg.c_str(), nullptr};
    const char* idle[] = {"vipsthumbnail", "--vips-version", nullptr};
    const char** argv = in.empty() ? idle : work;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "vipsthumbnail", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Ours(benchmark::State& st, const fs::path& photo) {
    for (auto _ : st) {
        auto jpeg = make_background_jpeg(photo.string());
        if (!jpeg) return st.SkipWithError(jpeg.error().c_str());
        if (auto w = write_file_atomic(g_work / "ours.jpg", *jpeg); !w) return st.SkipWithError(w.error().c_str());
    }
}

void BM_Vips(benchmark::State& st, const fs::path& photo) {
    for (auto _ : st)
        if (!run_vipsthumbnail(photo, g_work / "vips.jpg"))
            return st.SkipWithError("vipsthumbnail failed (apt: libvips-tools)");
}

class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ms[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

// A 6000 x 4000 camera-like JPEG made from the largest sample photo.
bool make_24mp_photo(const fs::path& source, const fs::path& out) {
    auto reader = image::ImageReader::open(source.string());
    if (!reader) return false;
    auto img = reader->decode();
    if (!img) return false;
    auto big = image::resize_lanczos3(*img, {6000, 4000}, 4);
    auto jpeg = image::encode_jpeg(big, 92);
    return jpeg && write_file_atomic(out, *jpeg).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/kestrova-bench-live-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_work = tmpl;
    const char* env = std::getenv("KESTROVA_PHOTOS_DIR");
    const fs::path samples = env && *env ? env : KESTROVA_PHOTOS_DIR;
    if (!fs::is_directory(samples)) {
        std::fprintf(stderr, "no sample photos in %s (set KESTROVA_PHOTOS_DIR)\n", samples.c_str());
        return 1;
    }
    std::vector<fs::path> photos;
    for (const auto& entry : fs::directory_iterator(samples))
        if (entry.path().extension() == ".jpg") photos.push_back(entry.path());
    std::sort(photos.begin(), photos.end());
    const fs::path big = g_work / "camera-6000x4000.jpg";
    if (!make_24mp_photo(samples / "landing-5120x2880.jpg", big)) {
        std::fprintf(stderr, "cannot make the 24 MP photo from %s\n", samples.c_str());
        return 1;
    }
    photos.push_back(big);
    for (const auto& photo : photos) {
        const std::string name = photo.filename().string();
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), [photo](benchmark::State& st) { BM_Ours(st, photo); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("vipsthumbnail/" + name).c_str(),
                                     [photo](benchmark::State& st) { BM_Vips(st, photo); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("vipsthumbnail/start-up", [](benchmark::State& st) { BM_Vips(st, {}); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::printf("\nlive background, 2560 on the longer side, quality 86, ms\n");
    std::printf("%-34s %10s %14s %8s\n", "photo", "ours", "vipsthumbnail", "ratio");
    for (const auto& photo : photos) {
        const std::string name = photo.filename().string();
        double ours = rep.ms["ours/" + name], vips = rep.ms["vipsthumbnail/" + name];
        std::printf("%-34s %10.2f %14.2f %8.3f\n", name.c_str(), ours, vips, vips > 0 ? ours / vips : 0.0);
    }
    std::printf("vipsthumbnail's start-up alone (no photo), part of each of its figures: %.2f ms\n",
                rep.ms["vipsthumbnail/start-up"]);
    fs::remove_all(g_work);
    return 0;
}
