// Preview time for large camera JPEGs: the tile an upload makes (read, decode
// reduced, area-average, encode, store) against vipsthumbnail making the same
// 640 x 640 quality-78 thumbnail of the same file in the same run.
//
//   bench_preview [--benchmark_min_time=2]
//
// Prints Google Benchmark's table, then per photo both figures and the ratio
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

#include "image/image.h"
#include "storage/previews.h"

// Passed to posix_spawnp, so vipsthumbnail runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

const char* kPhotos[] = {"landing-5120x2880.jpg", "rhythm-3840x2400.jpg"};
// A single fixed key for all the photos, so every BM_Tile iteration stores its tile under the same
// name again.
const std::string kKey(64, 'b');

// g_work is also the target of remove_all at the end of main.
fs::path g_work;  // private copies of the sample photos and all outputs
fs::path g_tiny;  // a 16 x 16 JPEG: vipsthumbnail's start-up cost

// Only builds the path; main makes the copies before any benchmark runs.
fs::path copy_of(const char* name) { return g_work / name; }

bool run_vipsthumbnail(const fs::path& in, const fs::path& out) {
    // The [Q=78] suffix on the output path is vips' save option, matching the tile's quality 78.
    std::string out_arg = out.string() + "[Q=78]";
    std::string in_arg = in.string();
    const char* argv[] = {"vipsthumbnail", in_arg.c_str(), "-s", "640x640", "-o", out_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard input goes to /dev/null; vipsthumbnail's output and errors still reach the
    // terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "vipsthumbnail", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    // Only a normal exit with status 0 counts as success; anything else makes BM_Vips skip with an
    // error.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The upload's tile: decode at the smallest scale the tile allows, then the
// exact area-averaged size, JPEG, stored under the photo's key.
void BM_Tile(benchmark::State& st, const char* name) {
    const fs::path in = copy_of(name);
    const fs::path data = g_work / "data";
    // A one-element list, so preview_decode_size picks a decode scale for the tile alone rather
    // than for several sizes.
    const PreviewSize tile[] = {PreviewSize::Tile};
    for (auto _ : st) {
        auto reader = image::ImageReader::open(in.string());
        if (!reader) return st.SkipWithError(reader.error().c_str());
        auto dims = reader->dimensions();
        if (!dims) return st.SkipWithError(dims.error().c_str());
        auto img = decode_preview(*reader, preview_decode_size(*dims, tile));
        if (!img) return st.SkipWithError(img.error().c_str());
        auto jpeg = make_thumbnail(*img, PreviewSize::Tile);
        if (!jpeg) return st.SkipWithError(jpeg.error().c_str());
        // Storing is part of every iteration, the way an upload pays for it.
        store_thumbnail(data, kKey, PreviewSize::Tile, *jpeg);
        // Keeps the encoded result in use so the work cannot be optimised away.
        benchmark::DoNotOptimize(jpeg->size());
    }
}

// The same tile from a full-size decode (what a caller that needs every pixel pays).
void BM_TileFromFullDecode(benchmark::State& st, const char* name) {
    // Unlike BM_Tile, nothing is stored here, so the gap between the two is the reduced decode
    // together with the store step.
    const fs::path in = copy_of(name);
    for (auto _ : st) {
        auto reader = image::ImageReader::open(in.string());
        if (!reader) return st.SkipWithError(reader.error().c_str());
        // Called without a target size, so the whole image is decoded.
        auto img = decode_preview(*reader);
        if (!img) return st.SkipWithError(img.error().c_str());
        auto jpeg = make_thumbnail(*img, PreviewSize::Tile);
        if (!jpeg) return st.SkipWithError(jpeg.error().c_str());
        benchmark::DoNotOptimize(jpeg->size());
    }
}

void BM_Vips(benchmark::State& st, const char* name) {
    // A null name selects the 16 x 16 file, which measures vipsthumbnail's start-up more than any
    // image work.
    const fs::path in = name ? copy_of(name) : g_tiny;
    const fs::path out = g_work / "vips-out.jpg";
    for (auto _ : st)
        if (!run_vipsthumbnail(in, out)) return st.SkipWithError("vipsthumbnail failed (apt: libvips-tools)");
}

// Keeps the per-iteration real time in ms under each benchmark's name; a skipped benchmark leaves
// no entry, and main's map lookups then read 0.
class Collect : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ms[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        // After collecting, the usual console table is printed as well.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Only the compile-time folder is used here; the environment variable is not read.
    const fs::path photos = KESTROVA_PHOTOS_DIR;
    char tmpl[] = "/tmp/kestrova-bench-preview-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_work = tmpl;
    for (const char* name : kPhotos) {
        std::error_code ec;
        fs::copy_file(photos / name, copy_of(name), ec);  // the originals are never touched
        if (ec) {
            std::fprintf(stderr, "cannot copy %s: %s\n", (photos / name).c_str(), ec.message().c_str());
            return 1;
        }
        // The copies are made readable and writable by their owner whatever the originals allowed.
        fs::permissions(copy_of(name), fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    {
        // A blank 16 x 16 image, so vipsthumbnail has almost no decoding to do on it.
        auto tiny = image::Image::blank(16, 16, image::PixelFormat::Rgb8);
        auto bytes = image::encode_jpeg(tiny, 90);
        g_tiny = g_work / "tiny.jpg";
        FILE* f = std::fopen(g_tiny.c_str(), "wb");
        if (!f || !bytes) return 1;
        std::fwrite(bytes->data(), 1, bytes->size(), f);
        std::fclose(f);
    }

    for (const char* name : kPhotos) {
        std::string n(name);
        // The extra argument is forwarded to BM_Tile as its name parameter.
        benchmark::RegisterBenchmark(("tile/" + n).c_str(), BM_Tile, name)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("tile_full_decode/" + n).c_str(), BM_TileFromFullDecode, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("vipsthumbnail/" + n).c_str(), BM_Vips, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("vipsthumbnail/16x16 (start-up)", BM_Vips, nullptr)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::printf("\npreview (tile 640 x 640, quality 78), milliseconds per photo\n");
    std::printf("%-24s %10s %14s %10s %16s\n", "photo", "ours", "vipsthumbnail", "ratio", "ours full decode");
    for (const char* name : kPhotos) {
        std::string n(name);
        // A benchmark with no figure reads as 0, and the ratio prints 0 rather than dividing by
        // it.
        double ours = rep.ms["tile/" + n], vips = rep.ms["vipsthumbnail/" + n], full = rep.ms["tile_full_decode/" + n];
        std::printf("%-24s %10.2f %14.2f %10.3f %16.2f\n", name, ours, vips, vips > 0 ? ours / vips : 0.0, full);
    }
    std::printf("vipsthumbnail start-up on a 16 x 16 file: %.2f ms (included in its figures above)\n",
                rep.ms["vipsthumbnail/16x16 (start-up)"]);
    fs::remove_all(g_work);
    return 0;
}
