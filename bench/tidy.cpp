// The Gallery's tidy over N untidy photos (1,000, 8,000 and 20,000): N
// finished jobs of a booth tablet, each naming a file of its own in a folder
// beside the photo root (as an older version kept them), stored as the intake
// stores them and held in the in-memory queue. The files are real (4 KiB
// each) and the database is the application's own, opened as it opens it.
// A run moves every file, so each size is timed once, on a state of its own.
//
// The counters split the run by the points of each photo's move (seconds,
// summed over the photos):
//   to_record  up to the move's record: the file's checks, its event
//              folder, the record's transaction (the first photo's share
//              holds the scan of the rows too)
//   file_move  the record to the file at its new place
//   rows       the file moved to its rows pointed there and the record cleared
//   after      the last photo's rows to the end: the in-memory queue updated
//
//   bench_tidy [--benchmark_filter=/8000]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "photos/tidy.h"
#include "state/app_state.h"
#include "state/job_store.h"
#include "support/booth_job.h"
#include "support/temp_state.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void write_photo(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("cannot write " + path.string());
    ::close(fd);
}

struct Fixture {
    fs::path dir;
    std::unique_ptr<AppState> state;

    explicit Fixture(int photos) {
        auto opened = kestrova::bench::open_temp_state("tidy");
        if (!opened) std::exit(1);
        dir = opened->dir;
        state = std::move(opened->state);
        const fs::path old_files = dir / "data" / "files";
        fs::create_directories(old_files);
        const std::string bytes(4096, 'j');
        const std::int64_t start = 1'765'688'400'000;  // the wedding's first photo
        std::vector<Job> jobs;
        jobs.reserve(static_cast<std::size_t>(photos));
        for (int i = 0; i < photos; ++i) {
            Job j = kestrova::bench::booth_job(i, i % 20 ? JobState::Completed : JobState::Canceled, start + 9'000 * i);
            j.finished_at_ms = j.created_at_ms + 45'000;
            j.file_path = (old_files / (j.id + ".jpg")).string();
            write_photo(j.file_path, bytes);
            jobs.push_back(std::move(j));
        }
        {
            auto db = state->db.lock();
            Database& conn = ***db;
            auto tx = Transaction::begin(conn);
            if (!tx) fail(tx.error());
            for (const Job& j : jobs)
                if (auto r = insert_job_row(conn, "device-a", j); !r) fail("cannot store a job: " + r.error());
            if (auto r = tx->commit(); !r) fail(r.error());
        }
        auto mem = state->state.lock();
        (*mem)->jobs = std::move(jobs);
        (*mem)->untidy_photos = static_cast<std::uint64_t>(photos);
    }
    ~Fixture() {
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_Tidy(benchmark::State& bench) {
    const int photos = static_cast<int>(bench.range(0));
    Fixture fx(photos);
    double to_record = 0, file_move = 0, rows = 0, after = 0;
    std::size_t moved = 0;
    for (auto _ : bench) {
        Clock::time_point last = Clock::now();
        auto split = [&](double& into) {
            const auto now = Clock::now();
            into += std::chrono::duration<double>(now - last).count();
            last = now;
        };
        set_tidy_step_hook([&](TidyStep s) {
            switch (s) {
                case TidyStep::Recorded: split(to_record); break;
                case TidyStep::Moved: split(file_move); break;
                case TidyStep::RowsPointed: split(rows); break;
            }
        });
        auto report = tidy_photos_blocking(*fx.state);
        split(after);
        set_tidy_step_hook(nullptr);
        if (!report) {
            bench.SkipWithError(report.error().c_str());
            return;
        }
        moved = report->moved;
    }
    if (moved != static_cast<std::size_t>(photos)) bench.SkipWithError("not every photo moved");
    for (const Job& j : (*fx.state->state.lock())->jobs)
        if (!j.file_path.starts_with(fx.state->photo_root.string())) {
            bench.SkipWithError("a queued job still names the old place");
            break;
        }
    bench.counters["to_record"] = to_record;
    bench.counters["file_move"] = file_move;
    bench.counters["rows"] = rows;
    bench.counters["after"] = after;
}

}  // namespace

BENCHMARK(BM_Tidy)->Arg(1'000)->Arg(8'000)->Arg(20'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
