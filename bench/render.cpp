// Time to draw one print sheet: a 4x6 in sheet at 300 dpi (1800 x 1200
// pixels, borderless) from a camera JPEG, wrapped in the one-page PDF the
// print system receives, against djpeg decoding the same file to full size in
// the same run.
//
//   bench_render [--benchmark_min_time=2]
//
// The 12 MP photo (4000 x 3000) is made once from a sample photo; the sample
// photos themselves are measured too. Prints Google Benchmark's table, then
// per photo both figures and the ratio ours / djpeg (the goal is at most 2).
//
// The sample photos, rhythm-3840x2400.jpg and landing-5120x2880.jpg, are read
// from the shared data folder beside the checkout (shared/data/photos, next to
// the repository's folder), or from the folder named by KESTROVA_PHOTOS_DIR.
// They are copied into a temporary folder ($TMPDIR, else /tmp), removed again
// however the program ends.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/resize.h"
#include "print/render.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

fs::path g_work;
std::vector<std::string> g_photos;  // file names in g_work

const Geometry kSheet{152.4, 101.6, 152.4, 101.6, 0, 0, 300, 300, true};

bool run_djpeg(const fs::path& in) {
    std::string in_arg = in.string();
    const char* argv[] = {"djpeg", "-outfile", "/dev/null", in_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "djpeg", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Render(benchmark::State& st, std::string name) {
    const std::string path = (g_work / name).string();
    for (auto _ : st) {
        auto sheet = render_photo_sheet(kSheet, path);
        if (!sheet) return st.SkipWithError(sheet.error().text().c_str());
        benchmark::DoNotOptimize(sheet->document.data());
    }
}

void BM_Djpeg(benchmark::State& st, std::string name) {
    const fs::path path = g_work / name;
    for (auto _ : st)
        if (!run_djpeg(path)) return st.SkipWithError("djpeg failed (apt: libjpeg-turbo-progs)");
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

// Removes the temporary folder on every way out of main.
struct RemoveWhenDone {
    ~RemoveWhenDone() {
        std::error_code ec;
        if (!g_work.empty()) fs::remove_all(g_work, ec);
    }
};

// On Ctrl-C or SIGTERM during a run: the folder's files are known before the
// first run, so the handler removes them with calls safe in a signal handler.
constexpr std::size_t kMaxPath = 512;
char g_remove_on_signal[4][kMaxPath];  // the photos, then the folder
std::size_t g_remove_count = 0;

void remove_and_exit(int sig) {
    for (std::size_t i = 0; i + 1 < g_remove_count; ++i) ::unlink(g_remove_on_signal[i]);
    if (g_remove_count) ::rmdir(g_remove_on_signal[g_remove_count - 1]);
    ::_exit(128 + sig);
}

void remove_on_signal(const std::vector<std::string>& names) {
    g_remove_count = 0;
    for (const auto& n : names)
        std::snprintf(g_remove_on_signal[g_remove_count++], kMaxPath, "%s", (g_work / n).c_str());
    std::snprintf(g_remove_on_signal[g_remove_count++], kMaxPath, "%s", g_work.c_str());
    std::signal(SIGINT, remove_and_exit);
    std::signal(SIGTERM, remove_and_exit);
}

bool write_file(const fs::path& p, const std::string& bytes) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Flags first: --help and a wrong flag end the program here, before any
    // folder is made.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* env = std::getenv("KESTROVA_PHOTOS_DIR");
    const fs::path photos = env && *env ? env : KESTROVA_PHOTOS_DIR;
    auto missing_photo = [&](const fs::path& path, const std::string& why) {
        std::fprintf(stderr,
                     "cannot open the sample photo %s: %s\n"
                     "bench_render reads rhythm-3840x2400.jpg and landing-5120x2880.jpg from %s;\n"
                     "set KESTROVA_PHOTOS_DIR to a folder that holds photos of those names\n",
                     path.c_str(), why.c_str(), photos.c_str());
        return 1;
    };
    std::error_code tec;
    std::string tmpl = (fs::temp_directory_path(tec) / "kestrova-bench-render-XXXXXX").string();
    if (tec || !mkdtemp(tmpl.data())) {
        std::perror("bench_render: temporary folder");
        return 1;
    }
    g_work = tmpl;
    RemoveWhenDone remove_work;

    // The 12 MP camera photo: a dense sample scaled to 4000 x 3000, quality 92.
    {
        const fs::path sample = photos / "rhythm-3840x2400.jpg";
        auto reader = image::ImageReader::open(sample.string());
        if (!reader) return missing_photo(sample, reader.error());
        auto img = reader->decode();
        if (!img) return missing_photo(sample, img.error());
        auto big = image::resize_lanczos3(*img, image::Size{4000, 3000});
        auto jpeg = image::encode_jpeg(big, 92);
        if (!jpeg || !write_file(g_work / "camera-4000x3000.jpg", *jpeg)) {
            std::fprintf(stderr, "cannot write the 12 MP photo into %s\n", g_work.c_str());
            return 1;
        }
        g_photos.push_back("camera-4000x3000.jpg");
    }
    for (const char* name : {"landing-5120x2880.jpg", "rhythm-3840x2400.jpg"}) {
        std::error_code ec;
        fs::copy_file(photos / name, g_work / name, ec);  // the originals are never touched
        if (ec) return missing_photo(photos / name, ec.message());
        g_photos.emplace_back(name);
    }

    remove_on_signal(g_photos);
    for (const auto& n : g_photos) {
        benchmark::RegisterBenchmark(("render/" + n).c_str(), BM_Render, n)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("djpeg/" + n).c_str(), BM_Djpeg, n)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::printf("\nsheet 4x6 in at 300 dpi (1800 x 1200, borderless) as a one-page PDF, milliseconds per photo\n");
    std::printf("%-28s %10s %10s %10s\n", "photo", "ours", "djpeg", "ratio");
    for (const auto& n : g_photos) {
        double ours = rep.ms["render/" + n], djpeg = rep.ms["djpeg/" + n];
        std::printf("%-28s %10.2f %10.2f %10.3f\n", n.c_str(), ours, djpeg, djpeg > 0 ? ours / djpeg : 0.0);
    }
    return 0;
}
