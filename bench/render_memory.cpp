// Peak memory of print sheets drawn from very large photos: four
// 72-megapixel progressive JPEGs (10732 x 6708, no chroma subsampling, as a
// camera's finest setting writes) printed on two printers at once, each
// printer's thread drawing its two sheets (4x6 in at 300 dpi, borderless)
// one after the other, as the print threads do. Each run is a process of its
// own whose peak resident size is read from /proc: once with the decode
// budget (512 MiB, the default) and once without one.
//
//   bench_render_memory
//
// The photo is made once with cjpeg (apt: libjpeg-turbo-progs) from the 16:10
// sample photo of the shared data folder, or of the folder named by
// KESTROVA_PHOTOS_DIR. Goal: with the budget, the peak stays near one
// sheet's decode (well under 700 MB).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_budget.h"
#include "image/image.h"
#include "image/resize.h"
#include "print/render.h"
#include "state/app_state.h"
#include "support/process_stats.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;

namespace {

const Geometry kSheet{152.4, 101.6, 152.4, 101.6, 0, 0, 300, 300, true};

bool make_photo(const fs::path& sample, const fs::path& out) {
    auto src = image::ImageReader::open(sample.string());
    if (!src) return false;
    auto img = src->decode();
    if (!img) return false;
    const fs::path ppm = out.parent_path() / "big.ppm";
    {
        image::Image big = image::resize_lanczos3(*img, {10732, 6708}, 4);
        img->pixels = {};
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << big.width << " " << big.height << "\n255\n";
        f.write(reinterpret_cast<const char*>(big.pixels.data()), static_cast<std::streamsize>(big.pixels.size()));
    }
    const std::string in = ppm.string(), outname = out.string();
    const char* argv[] = {"cjpeg", "-progressive", "-quality", "92", "-sample", "1x1", "-outfile", outname.c_str(),
                          in.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cjpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove(ppm);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Result {
    double base_mb = 0;
    double peak_mb = 0;
    double seconds = 0;
    int drawn = 0;
    double budget_peak_mb = 0;
};

// In a process of its own: two printers' threads, two sheets each.
Result run_case(const std::vector<std::string>& photos, bool with_budget) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        Result r;
        {
            bench::reset_peak();
        }
        r.base_mb = status_mb("VmRSS");
        std::optional<MemoryBudget> budget;
        if (with_budget) budget.emplace(kDefaultDecodeBudgetMb << 20);
        PdfSheetRenderer renderer(budget ? &*budget : nullptr);
        RoleBinding binding;
        binding.geometry = kSheet;
        std::atomic<int> drawn{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> printers;
        for (int p = 0; p < 2; ++p)
            printers.emplace_back([&, p] {
                for (int i = p; i < static_cast<int>(photos.size()); i += 2) {
                    Job job;
                    job.file_path = photos[i];
                    if (renderer.render_job(binding, job)) drawn.fetch_add(1);
                }
            });
        for (auto& t : printers) t.join();
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.peak_mb = status_mb("VmHWM");
        r.drawn = drawn.load();
        r.budget_peak_mb = budget ? static_cast<double>(budget->peak()) / (1 << 20) : 0;
        (void)!::write(pipe_fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Result r;
    if (::read(pipe_fds[0], &r, sizeof r) != sizeof r) r = {};
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return r;
}

}  // namespace

int main() {
    const char* env = std::getenv("KESTROVA_PHOTOS_DIR");
    const fs::path samples = env && *env ? env : KESTROVA_PHOTOS_DIR;
    char tmpl[] = "/tmp/kestrova-bench-render-memory-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;

    const fs::path first = work / "photo-1.jpg";
    if (!make_photo(samples / "rhythm-3840x2400.jpg", first)) {
        std::printf("cannot make the 72-megapixel progressive JPEG (apt: libjpeg-turbo-progs; sample photos in %s)\n",
                    samples.c_str());
        fs::remove_all(work);
        return 1;
    }
    std::vector<std::string> photos{first.string()};
    for (int i = 2; i <= 4; ++i) {
        const fs::path copy = work / ("photo-" + std::to_string(i) + ".jpg");
        fs::copy_file(first, copy);
        photos.push_back(copy.string());
    }
    std::printf("4 sheets of a 72 MP progressive JPEG (10732 x 6708, %.1f MB) on 2 printers at once\n",
                static_cast<double>(fs::file_size(first)) / 1e6);
    std::printf("%-16s %8s %10s %10s %12s %6s\n", "decode budget", "time", "start RSS", "peak RSS", "budget peak",
                "drawn");
    for (bool with_budget : {false, true}) {
        const Result r = run_case(photos, with_budget);
        std::printf("%-16s %6.2f s %7.0f MB %7.0f MB %9.0f MB %4d/4\n", with_budget ? "512 MiB" : "none", r.seconds,
                    r.base_mb, r.peak_mb, r.budget_peak_mb, r.drawn);
    }
    std::printf("goal: with the budget, a peak well under 700 MB and every sheet drawn\n");
    fs::remove_all(work);
    return 0;
}
