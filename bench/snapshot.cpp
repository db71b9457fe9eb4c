// The status snapshot of a busy queue: 300 jobs, two printers, a few tablets.
// The snapshot is rebuilt and written every 0.3 s while the state lock is
// held, so it must stay well under 2 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "print/cups_backend.h"
#include "base/time.h"
#include "proto/snapshot.h"
#include "state/app_state.h"
#include "state/lanes.h"
#include "state/snapshot.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 300;

Job sample_job(int i, std::int64_t now) {
    Job j;
    j.id = "0f8c2a4e-5b1d-4c3a-9e7f-" + std::to_string(100000000000 + i);
    j.client_job_id = "booth-a-" + std::to_string(i);
    j.device_name = "Booth A";
    j.role = i % 2 ? Role::Second : Role::Main;
    j.route_note = "Printer utama sibuk — dipindah ke printer kedua";
    j.state = i < 10 ? JobState::Queued : (i % 7 ? JobState::Completed : JobState::SpoolerAccepted);
    j.copies = 1 + i % 3;
    j.copy_group_id = "c1d2e3f4-0000-4000-8000-" + std::to_string(100000000000 + i / 2);
    j.copy_index = i % 2;
    j.copy_total = 2;
    j.source_w = 4000;
    j.source_h = 6000;
    j.bytes = 5'242'880 + static_cast<std::uint64_t>(i);
    j.mime = "image/jpeg";
    j.sha256 = std::string(64, 'b');
    j.frame_w_mm = 101.6;
    j.frame_h_mm = 152.4;
    j.output_intent = "print";
    j.event_id = "wedding-2026-12-14";
    j.event_name = "Pernikahan Sari & Adi";
    j.spooler_ticket = std::to_string(1000 + i);
    j.printed_geometry = Geometry{152.4, 101.6, 150.0, 99.2, 1.2, 1.2, 300, 300, true};
    j.printed_device_name = "Photo_Printer_6x4";
    j.warnings = {"Foto diputar agar sesuai kertas"};
    j.created_at_ms = now - 60'000 * (kJobs - i);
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

    Fixture() {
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
        for (int i = kJobs - 1; i >= 0; --i) (*mem)->jobs.push_back(sample_job(i, now));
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

void BM_SnapshotOf300Jobs(benchmark::State& bench) {
    static Fixture fx;
    std::size_t bytes = 0;
    for (auto _ : bench) {
        auto snap = build_snapshot(*fx.state);
        std::string json;
        json.reserve(128);
        write_snapshot_json(*snap, json);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    bench.counters["json_bytes"] = static_cast<double>(bytes);
    bench.counters["limit_ms"] = 2.0;
}

// The two halves, to see which one moves when the total does.
void BM_BuildOnly(benchmark::State& bench) {
    static Fixture fx;
    for (auto _ : bench) {
        auto snap = build_snapshot(*fx.state);
        benchmark::DoNotOptimize(snap->jobs.data());
    }
}
void BM_WriteOnly(benchmark::State& bench) {
    static Fixture fx;
    auto snap = build_snapshot(*fx.state);
    for (auto _ : bench) {
        std::string json;
        write_snapshot_json(*snap, json);
        benchmark::DoNotOptimize(json.data());
    }
}
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK(BM_SnapshotOf300Jobs)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
