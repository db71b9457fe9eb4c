// The console's "clear finished" over a long queue: N finished jobs (1,000
// and 5,000) and 20 waiting ones, stored as the intake stores them and held
// in memory, all taken off the queue in one command. Each iteration starts
// from the same queue (the rows shown again and the jobs put back in memory
// outside the timing).
//
// `stop_wait_ms`: how long the exit path waits for the database lock when
// the window closes 5 ms into the command (median of 5 runs): what the
// console's stop waits for it.
//
//   bench_clear_finished

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "pipeline/queue_actions.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/job_store.h"
#include "support/temp_state.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWaiting = 20;

Job sample_job(int i, bool finished, std::int64_t now) {
    Job j;
    j.id = "0f8c2a4e-5b1d-4c3a-9e7f-" + std::to_string(100000000000 + i);
    j.client_job_id = "booth-a-" + std::to_string(i);
    j.device_name = "Booth A";
    j.state = finished ? (i % 5 ? JobState::Completed : JobState::Canceled) : JobState::WaitingPrinter;
    j.copies = 1;
    j.source_w = 4000;
    j.source_h = 6000;
    j.bytes = 5'242'880;
    j.mime = "image/jpeg";
    j.sha256 = std::string(64, 'b');
    j.frame_w_mm = 101.6;
    j.frame_h_mm = 152.4;
    j.event_id = "wedding-2026-12-14";
    j.event_name = "Pernikahan Sari & Adi";
    j.created_at_ms = now - 1000 * i;
    if (finished) j.finished_at_ms = j.created_at_ms + 45'000;
    return j;
}

struct Fixture {
    fs::path dir;
    std::unique_ptr<AppState> state;
    std::vector<Job> jobs;

    explicit Fixture(int finished) {
        auto opened = kestrova::bench::open_temp_state("clear");
        if (!opened) std::exit(1);
        dir = opened->dir;
        state = std::move(opened->state);
        const auto now = static_cast<std::int64_t>(now_ms());
        for (int i = 0; i < finished + kWaiting; ++i) jobs.push_back(sample_job(i, i >= kWaiting, now));
        auto db = state->db.lock();
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        for (const auto& j : jobs)
            if (auto r = insert_job_row(conn, "device-a", j); !r) {
                std::fprintf(stderr, "cannot store a job: %s\n", r.error().c_str());
                std::exit(1);
            }
        (void)tx->commit();
    }
    ~Fixture() {
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The queue as it was before the command.
    void show_again() {
        (void)with_database(*state, [](Database& db) { return db.exec("UPDATE jobs SET queue_hidden=0"); });
        auto mem = state->state.lock();
        (*mem)->jobs.edit() = jobs;
    }
};

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void BM_ClearFinished(benchmark::State& bench) {
    Fixture fx(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        bench.PauseTiming();
        fx.show_again();
        bench.ResumeTiming();
        if (auto r = clear_finished(*fx.state); !r) bench.SkipWithError(r.error().c_str());
    }
    if ((*fx.state->state.lock())->jobs.size() != kWaiting) bench.SkipWithError("finished jobs left in memory");

    std::vector<double> waits;
    for (int r = 0; r < 5; ++r) {
        fx.show_again();
        std::thread command([&] { (void)clear_finished(*fx.state); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto t0 = Clock::now();
        { auto db = fx.state->db.lock(); }
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        command.join();
    }
    bench.counters["stop_wait_ms"] = median(waits);
}

}  // namespace

BENCHMARK(BM_ClearFinished)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
