// The live screen's background picture from a 24 MP photo: ours (read,
// decode, area-average to 2560 on the longer side, JPEG quality 86) against
// vipsthumbnail making the same 2560 x 2560-bounded quality-86 JPEG of the
// same file in the same run.
//
//   bench_live_background [--benchmark_min_time=2]
//
// The 24 MP photo (6000 x 4000) is made once from the largest sample photo,
// enlarged with Lanczos and encoded at quality 92, in a private folder.
// Prints Google Benchmark's table, then both figures and the ratio
// ours / vipsthumbnail (lower is better; the goal is at most 1.0).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
fs::path g_photo;

bool run_vipsthumbnail(const fs::path& in, const fs::path& out) {
    std::string out_arg = out.string() + "[Q=86]";
    std::string in_arg = in.string();
    const char* argv[] = {"vipsthumbnail", in_arg.c_str(), "-s", "2560x2560", "-o", out_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "vipsthumbnail", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Ours(benchmark::State& st) {
    for (auto _ : st) {
        auto jpeg = make_background_jpeg(g_photo.string());
        if (!jpeg) return st.SkipWithError(jpeg.error().c_str());
        if (auto w = write_file_atomic(g_work / "ours.jpg", *jpeg); !w) return st.SkipWithError(w.error().c_str());
    }
}

void BM_Vips(benchmark::State& st) {
    for (auto _ : st)
        if (!run_vipsthumbnail(g_photo, g_work / "vips.jpg"))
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
bool make_24mp_photo(const fs::path& source) {
    auto reader = image::ImageReader::open(source.string());
    if (!reader) return false;
    auto img = reader->decode();
    if (!img) return false;
    auto big = image::resize_lanczos3(*img, {6000, 4000}, 4);
    auto jpeg = image::encode_jpeg(big, 92);
    return jpeg && write_file_atomic(g_photo, *jpeg).has_value();
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/kestrova-bench-live-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_work = tmpl;
    g_photo = g_work / "photo-6000x4000.jpg";
    if (!make_24mp_photo(fs::path(KESTROVA_PHOTOS_DIR) / "landing-5120x2880.jpg")) {
        std::fprintf(stderr, "cannot make the 24 MP photo from %s\n", KESTROVA_PHOTOS_DIR);
        return 1;
    }
    benchmark::RegisterBenchmark("background/ours", BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("background/vipsthumbnail", BM_Vips)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    double ours = rep.ms["background/ours"], vips = rep.ms["background/vipsthumbnail"];
    std::printf("\nlive background from a 6000 x 4000 JPEG to 2560 x 1707, quality 86, milliseconds\n");
    std::printf("%10s %14s %10s\n", "ours", "vipsthumbnail", "ratio");
    std::printf("%10.2f %14.2f %10.3f\n", ours, vips, vips > 0 ? ours / vips : 0.0);
    fs::remove_all(g_work);
    return 0;
}
