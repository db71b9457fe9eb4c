// The gallery's two costs against reference tools on the same data:
//  1. list_gallery_events over 10,000 and 100,000 job rows, against the
//     sqlite3 shell grouping the same table by json_extract (goal: at most
//     1.5 times its time);
//  2. 30 cold tile previews of large camera photos through the console's
//     preview builds, against one vipsthumbnail run over the same 30 files
//     (goal: at most its time).
//
//   bench_gallery [rows...]        (default: 10000 100000)
//
// The sample photos are read from ../shared/data/photos beside the checkout,
// or from the folder named by KESTROVA_PHOTOS_DIR.
//
// Prints the figures of each side and their ratio, ours / reference.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "photos/gallery.h"
#include "print/cups_backend.h"
#include "photos/photo_previews.h"
#include "proto/job.h"
#include "state/app_state.h"

// Declared for posix_spawnp, so each child gets this process's environment, including the HOME
// that main points at the work folder.
extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

// Uses steady_clock, so a change to the wall clock during a run cannot bend the figure.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs a program with its output thrown away; its wall time in ms, or -1.
double run_timed(const std::vector<std::string>& args) {
    // The pointers come from the strings in args, so args must stay alive until the spawn returns;
    // the trailing nullptr ends the list as posix_spawnp requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input and output go to /dev/null so the reference pays nothing for printing its
    // result rows; standard error is still inherited.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so the reference's figure includes its process start-up.
    auto t0 = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A program not found on PATH, or a spawn that fails, yields -1 rather than a time.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = ms_since(t0);
    // A nonzero exit or a death by signal also yields -1; bench_events then prints a ratio of 0
    // whenever the median is not positive.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Takes its copy by value so that sorting leaves the caller's order alone; with an even count it
// returns the upper middle (4 values give index 2). It needs at least one value, and both callers
// pass 5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void fill_jobs(AppState& state, int rows) {
    // The lock is held for the whole fill, and one BEGIN/COMMIT around all the inserts means
    // 100,000 rows are committed once rather than row by row.
    auto db = state.db.lock();
    Database& d = ***db;
    (void)d.exec("BEGIN");
    for (int i = 0; i < rows; ++i) {
        Job j;
        j.id = "job-" + std::to_string(i);
        j.client_job_id = "client-" + std::to_string(i);
        j.device_name = "Booth " + std::to_string(i % 4);
        // Every 17th row is Failed (rows 0, 17, 34, …); all the others are Completed.
        j.state = i % 17 == 0 ? JobState::Failed : JobState::Completed;
        j.copies = 1 + i % 3;
        j.source_w = 5120;
        j.source_h = 2880;
        j.bytes = 4'000'000;
        j.mime = "image/jpeg";
        j.sha256 = std::string(64, 'a');
        j.output_intent = "print";
        // Rows 0, 40, 80, … carry no event, so the grouping query also yields a null eventId
        // group; the others spread over at most 60 event ids.
        if (i % 40 != 0) {
            j.event_id = "event-" + std::to_string(i % 60);
            j.event_name = "Pesta " + std::to_string(i % 60);
        }
        // Every 9th row reprints an earlier one, for example row 18 reprints job-9.
        if (i % 9 == 0) j.reprint_of = "job-" + std::to_string(i / 2);
        // The rows are one second apart; 1000LL keeps the product 64-bit.
        j.created_at_ms = 1'700'000'000'000 + i * 1000LL;
        std::string json;
        write_job_json(j, json, json::JsonForm::Stored);
        (void)d.run("INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES(?1,'dev',?2,?3,?4,?5)",
                    j.id, j.client_job_id, json, std::string("/photos/") + j.id + ".jpg", j.created_at_ms);
    }
    (void)d.exec("COMMIT");
}

void bench_events(const fs::path& work, int rows) {
    // Each row count gets its own folder, so a later count never lands on top of an earlier table.
    const fs::path dir = work / ("rows-" + std::to_string(rows));
    auto opened = open_app_state(dir / "data", dir / "photos", make_cups_backend());
    if (!opened) {
        std::fprintf(stderr, "state: %s\n", opened.error().c_str());
        return;
    }
    auto state = std::move(*opened);
    fill_jobs(*state, rows);
    std::vector<double> ours, ref;
    std::size_t events = 0;
    // Five timed calls, and the median of these reduces the weight of a cold first call; events
    // holds the count from the last call.
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        auto list = list_gallery_events_blocking(*state);
        ours.push_back(ms_since(t0));
        if (!list) {
            std::fprintf(stderr, "list_gallery_events: %s\n", list.error().c_str());
            return;
        }
        events = list->size();
    }
    // The reference reads the very database file that the state filled, while the state still has
    // it open.
    const std::string db = (dir / "data" / "assistant.sqlite3").string();
    for (int i = 0; i < 5; ++i)
        ref.push_back(run_timed({"sqlite3", db, "SELECT json_extract(json,'$.eventId'), count(*) FROM jobs GROUP BY 1"}));
    const double o = median(ours), r = median(ref);
    std::printf("%-28s %9d rows %6zu events %10.1f ms %10.1f ms %8.2f\n", "list_gallery_events", rows, events, o, r,
                r > 0 ? o / r : 0.0);
}

void bench_previews(const fs::path& work) {
    const char* env = std::getenv("KESTROVA_PHOTOS_DIR");
    const fs::path photos = env && *env ? env : KESTROVA_PHOTOS_DIR;
    const char* samples[] = {"landing-5120x2880.jpg", "rhythm-3840x2400.jpg"};
    const fs::path in = work / "in";
    fs::create_directories(in);
    std::vector<fs::path> files;
    // Thirty copies alternating between the two samples give thirty distinct files; the work
    // folder is new, so no copy meets an existing file.
    for (int i = 0; i < 30; ++i) {
        fs::path f = in / ("photo-" + std::to_string(i) + ".jpg");
        std::error_code ec;
        fs::copy_file(photos / samples[i % 2], f, ec);
        if (ec) {
            std::fprintf(stderr, "cannot copy the sample photos: %s\n", ec.message().c_str());
            return;
        }
        files.push_back(f);
    }
    // Gives 64 zero-padded hex digits of i + 1, so each photo gets its own key (i = 0 gives
    // "…0001") and no tile is shared between them.
    auto key = [](int i) {
        char buf[65];
        std::snprintf(buf, sizeof buf, "%064x", i + 1);
        return std::string(buf);
    };
    // Ours: 30 requests at once, as a page of tiles asks, under the permits.
    auto run_ours = [&](unsigned permits, const char* tag) {
        // Each run has its own data folder, so the one-permit run also starts cold instead of
        // finding the first run's tiles.
        const fs::path data = work / (std::string("data-") + tag);
        PreviewBuilds builds(permits);
        auto t0 = Clock::now();
        std::vector<std::thread> callers;
        for (int i = 0; i < 30; ++i)
            callers.emplace_back([&, i] { (void)builds.get(data, key(i), files[i], PreviewSize::Tile); });
        for (auto& t : callers) t.join();
        return ms_since(t0);
    };
    const double ours = run_ours(preview_permit_count(), "permits");
    const double ours_one = run_ours(1, "one");
    const fs::path out = work / "vips";
    fs::create_directories(out);
    std::vector<std::string> args{"vipsthumbnail"};
    for (auto& f : files) args.push_back(f.string());
    // A single vipsthumbnail process handles all 30 files; "%s" in the output pattern takes each
    // input's base name, and [Q=78] sets the JPEG quality.
    args.insert(args.end(), {"-s", "640x640", "-o", (out / "%s.jpg[Q=78]").string()});
    const double vips = run_timed(args);
    std::printf("%-28s %9d files %13s %10.1f ms %10.1f ms %8.2f   (one permit: %.1f ms)\n", "30 cold tiles", 30,
                "", ours, vips, vips > 0 ? ours / vips : 0.0, ours_one);
    if (vips < 0) std::printf("vipsthumbnail failed (apt: libvips-tools)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> rows;
    // An argument that is not a number becomes 0 through atoi.
    for (int i = 1; i < argc; ++i) rows.push_back(std::atoi(argv[i]));
    if (rows.empty()) rows = {10'000, 100'000};
    // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kestrova-bench-gallery-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    // HOME points at the work folder, so whatever this process or its children resolve from HOME
    // lands inside the folder that is removed at the end.
    setenv("HOME", tmpl, 1);
    std::printf("%-28s %-38s %13s %13s %8s\n", "what", "size", "ours", "reference", "ratio");
    for (int n : rows) bench_events(work, n);
    bench_previews(work);
    std::printf("preview permits here: %u\n", preview_permit_count());
    fs::remove_all(work);
    return 0;
}
