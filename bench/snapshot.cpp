// The status snapshot of a long queue (300, 1,000 and 3,000 jobs, two
// printers, a few tablets), as the push makes it every 0.3 s: one job changes
// between two snapshots. Each figure is printed beside its goal and beside the
// reference of the same run, the whole record copied and written again
// (`full_ms`). `BM_IdlePass` times one pass of the push with nothing changed,
// over an empty queue and over 3,000 unfinished jobs: the two should cost the
// same. `BM_IdleQueue` runs the push for a few seconds over 3,000 unfinished
// jobs and prints the share of one core it used. `BM_TabletFrame` times one
// tablet's status frame while nothing changes, beside the frame written
// whole from a copy of the jobs (`uncached_ms`).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pipeline/print_scheduler.h"
#include "print/cups_backend.h"
#include "server/events_socket.h"
#include "base/time.h"
#include "proto/snapshot.h"
#include "state/app_state.h"
#include "state/lanes.h"
#include "state/snapshot.h"
#include "support/booth_job.h"

using namespace kestrova;
using kestrova::bench::booth_job;
namespace fs = std::filesystem;

namespace {

Job sample_job(int i, int count, std::int64_t now) {
    const JobState state = i < 10 ? JobState::Queued : (i % 7 ? JobState::Completed : JobState::SpoolerAccepted);
    Job j = booth_job(i, state, now - 60'000 * (count - i));
    j.role = i % 2 ? Role::Second : Role::Main;
    j.route_note = "Printer utama sibuk — dipindah ke printer kedua";
    j.copies = 1 + i % 3;
    j.copy_group_id = "c1d2e3f4-0000-4000-8000-" + std::to_string(100000000000 + i / 2);
    j.copy_index = i % 2;
    j.copy_total = 2;
    j.output_intent = "print";
    j.spooler_ticket = std::to_string(1000 + i);
    j.printed_geometry = Geometry{152.4, 101.6, 150.0, 99.2, 1.2, 1.2, 300, 300, true};
    j.printed_device_name = "Photo_Printer_6x4";
    j.warnings = {"Foto diputar agar sesuai kertas"};
    j.finished_at_ms = j.created_at_ms + 45'000;
    j.sender = SenderSheet{"single", 2.0, 0.0, 0.0};
    j.print_report = PrintReport{1, 432.0, 288.0, 1800, 1200, 300, {0, 0, 1800, 1200}, 1.02, true, 0.01,
                                 "w288h432", "size", 1.02};
    j.timeline = JobTimeline{1200, 340, 2000, 900};
    return j;
}

RoleBinding sample_role(Role role, std::string queue) {
    RoleBinding b;
    b.role = role;
    b.device_name = queue;
    b.display_name = queue;
    b.port = "usb://Maker/Printer?serial=1234";
    b.driver = "Photo driver";
    b.driver_version = "2.1";
    b.paper_label = "4 x 6 in";
    b.geometry = Geometry{152.4, 101.6, 150.0, 99.2, 1.2, 1.2, 300, 300, true};
    b.updated_at_ms = 1'797'278'400'000;
    return b;
}

struct Fixture {
    fs::path dir;
    std::unique_ptr<AppState> state;

    explicit Fixture(int count, bool unfinished = false) {
        char tmpl[] = "/tmp/kestrova-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto st = open_app_state(dir / "data", dir / "photos", make_cups_backend());
        if (!st) {
            std::fprintf(stderr, "cannot open the state: %s\n", st.error().c_str());
            std::exit(1);
        }
        state = std::move(*st);
        auto now = static_cast<std::int64_t>(now_ms());
        auto mem = state->state.lock();
        for (int i = count - 1; i >= 0; --i) {
            (*mem)->jobs.push_back(sample_job(i, count, now));
            if (unfinished) {
                Job& j = (*mem)->jobs.edit().back();
                j.state = JobState::WaitingPrinter;
                j.finished_at_ms.reset();
                j.print_report.reset();
                j.spooler_ticket.reset();
            }
        }
        (*mem)->roles = {sample_role(Role::Main, "Photo_Printer_6x4"), sample_role(Role::Second, "Photo_Printer_B")};
        for (int d = 0; d < 4; ++d)
            (*mem)->devices.push_back({"device-" + std::to_string(d), "Booth " + std::to_string(d),
                                       "192.168.1." + std::to_string(20 + d), LinkKind::Wifi, false, now});
        (*mem)->server.addresses = {{"192.168.1.5", LinkKind::Wifi, "wlan0"}, {"10.0.0.5", LinkKind::Ethernet, "eth0"}};
        mem->release();
        for (std::int64_t ms : {21000, 22000, 20500}) add_sheet_duration(**state->lanes.lock(), Role::Main, ms);
    }
    ~Fixture() {
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture(int count) {
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& f = made[count];
    if (!f) f = std::make_unique<Fixture>(count);
    return *f;
}

double goal_ms(int count) { return count <= 1000 ? 2.0 : 5.0; }

// One job moves on between two snapshots, as while the queue prints.
void touch_one_job(AppState& state, std::int64_t n) {
    auto mem = state.state.lock();
    auto& jobs = (*mem)->jobs.edit();
    Job& j = jobs[static_cast<std::size_t>(n) % jobs.size()];
    j.timeline->waited_ms = n;
}

// The reference: the record copied and written whole.
double full_snapshot_ms(AppState& state) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    for (int r = 0; r < 15; ++r) {
        auto t0 = Clock::now();
        auto snap = build_snapshot(state);
        std::string json;
        write_snapshot_json(*snap, json);
        benchmark::DoNotOptimize(json.data());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    return ms[ms.size() / 2];
}

void BM_Snapshot(benchmark::State& bench) {
    const int count = static_cast<int>(bench.range(0));
    Fixture& fx = fixture(count);
    const double full = full_snapshot_ms(*fx.state);
    std::size_t bytes = 0;
    std::int64_t n = 0;
    (void)snapshot_json(*fx.state);  // the first snapshot writes every job
    for (auto _ : bench) {
        touch_one_job(*fx.state, ++n);
        auto json = snapshot_json(*fx.state);
        bytes = json->size();
        benchmark::DoNotOptimize(json->data());
    }
    // The same text as the whole record written again.
    auto snap = build_snapshot(*fx.state);
    std::string direct;
    write_snapshot_json(*snap, direct);
    if (direct != *snapshot_json(*fx.state)) bench.SkipWithError("the snapshot differs from the whole record written");
    bench.counters["json_bytes"] = static_cast<double>(bytes);
    bench.counters["goal_ms"] = goal_ms(count);
    bench.counters["full_ms"] = full;
}

// One pass of the push while nothing changes, the queue empty or holding
// 3,000 unfinished jobs.
void BM_IdlePass(benchmark::State& bench) {
    Fixture fx(static_cast<int>(bench.range(0)), true);
    SnapshotPush push;
    int sent = 0;
    auto emit = [&](std::string_view, std::string_view) { ++sent; };
    (void)push.pass(*fx.state, emit);  // the first pass writes every job
    for (auto _ : bench) (void)push.pass(*fx.state, emit);
    if (sent != 1) bench.SkipWithError("a pass sent a snapshot while nothing changed");
}

// 3,000 jobs waiting for a printer that is missing, as an idle console sees
// it: every 0.3 s a pass of the push and a tick of the print scheduler, for
// 6 s, nothing changing. Prints their CPU time as a share of one core.
void BM_IdleQueue(benchmark::State& bench) {
    Fixture fx(3000, true);
    for (auto& role : (*fx.state->state.lock())->roles) role.health = RoleHealth::missing();
    std::shared_ptr<AppState> state(fx.state.get(), [](AppState*) {});
    int started = 0;
    auto start = [&](PrintTask) {
        ++started;
        return true;
    };
    for (auto _ : bench) {
        SnapshotPush push;
        std::size_t sent = 0;
        auto emit = [&](std::string_view, std::string_view json) { sent += json.size(); };
        (void)scheduler_tick(state, start);  // the first tick notes why each job waits
        (void)push.pass(*fx.state, emit);    // the first pass writes every job
        auto cpu = [] {
            timespec ts{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
        };
        const auto revision = (*fx.state->state.lock())->jobs.revision();
        auto wall0 = std::chrono::steady_clock::now();
        double cpu0 = cpu();
        for (int k = 0; k < 20; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)push.pass(*fx.state, emit);
            (void)scheduler_tick(state, start);
        }
        double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
        bench.counters["cpu_percent"] = 100.0 * (cpu() - cpu0) / wall;
        bench.counters["goal_percent"] = 1.0;
        if (started) bench.SkipWithError("a job was handed to a printer");
        // A tick that raised the revision would make every pass walk the queue.
        if ((*fx.state->state.lock())->jobs.revision() != revision) bench.SkipWithError("the queue changed at rest");
    }
}

}  // namespace

// One tablet's status frame while the queue stays the same, beside the
// reference of the same run: the jobs copied and the frame written whole.
void BM_TabletFrame(benchmark::State& bench) {
    Fixture fx(static_cast<int>(bench.range(0)), true);
    auto frame = [&](Guarded<TabletJobsText>* cache) {
        EventsMessage message;
        {
            auto st = fx.state->state.lock();
            message = take_events_message(**st, cache);
        }
        return write_events_message(message, cache);
    };
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    std::string whole;
    for (int r = 0; r < 9; ++r) {
        auto t0 = Clock::now();
        whole = frame(nullptr);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    std::string text = frame(&fx.state->tablet_jobs);  // the first frame writes every job
    for (auto _ : bench) {
        text = frame(&fx.state->tablet_jobs);
        benchmark::DoNotOptimize(text.data());
    }
    if (text != whole) bench.SkipWithError("the frame differs from the frame written whole");
    bench.counters["frame_bytes"] = static_cast<double>(text.size());
    bench.counters["uncached_ms"] = ms[ms.size() / 2];
}

BENCHMARK(BM_Snapshot)->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePass)->Arg(0)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TabletFrame)->Arg(0)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleQueue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
