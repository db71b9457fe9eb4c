// The core at rest over a long queue: a data folder holding 3,000 photo jobs
// that wait for a printer (none is chosen), opened as the application opens
// it, with the threads the application starts: printer readiness and
// attention, the report heartbeat, the tablets' server, the copy into the
// Drive folder, the print scheduler, both result watchers and the snapshot
// push. The server listens on a port of its own choosing rather than the
// tablets' fixed port, and the UDP and mDNS responders, which only wake for a
// packet, are left out, so that the program can run beside the application.
// After the first passes have settled (every job's reason to wait noted, the
// first snapshot sent), the process's CPU time is read from /proc/self/stat
// over the idle period and given as a share of one core, beside the snapshot
// events sent meanwhile and the load average.
//
//   bench_idle [seconds]       (20 by default)
//
// Goals: below 1 % of one core; no snapshot sent while nothing changes.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/time.h"
#include "db/database.h"
#include "photos/drive_copy.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/readiness.h"
#include "pipeline/result_watcher.h"
#include "print/cups_backend.h"
#include "reports/report_session.h"
#include "server/api_server.h"
#include "state/app_state.h"
#include "state/job_store.h"
#include "state/snapshot.h"
#include "support/booth_job.h"
#include "support/process_stats.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;

namespace {

constexpr int kJobs = 3000;

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char tmpl[] = "/tmp/kestrova-bench-idle-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl, data = dir / "data", photos = dir / "photos";

    // The data folder: the jobs stored as intake stores them.
    {
        auto st = open_app_state(data, photos, make_cups_backend());
        if (!st) {
            std::fprintf(stderr, "cannot open the state: %s\n", st.error().c_str());
            return 1;
        }
        auto db = (*st)->db.lock();
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        const auto now = static_cast<std::int64_t>(now_ms());
        for (int i = 0; i < kJobs; ++i)
            if (auto r = insert_job_row(conn, "device-a", booth_job(i, JobState::Queued, now - 1000 * (kJobs - i))); !r) {
                std::fprintf(stderr, "cannot store a job: %s\n", r.error().c_str());
                return 1;
            }
        if (auto r = tx->commit(); !r) return 1;
    }

    // The core, opened and started as the application does.
    auto opened = open_app_state(data, photos, make_cups_backend());
    if (!opened) {
        std::fprintf(stderr, "cannot open the state: %s\n", opened.error().c_str());
        return 1;
    }
    std::shared_ptr<AppState> state = std::move(*opened);
    std::size_t loaded = 0;
    if (auto mem = state->state.lock()) loaded = (*mem)->jobs.size();

    std::atomic<int> sent{0};
    std::atomic<std::size_t> sent_bytes{0};
    auto detach = [](auto body) { std::thread(std::move(body)).detach(); };
    detach([state] { readiness_thread(state); });
    detach([state] { attention_thread(state); });
    detach([state] { report_heartbeat_thread(state->db, state->report_session_id); });
    ServerOptions opt;
    opt.port = 0;
    opt.host = "127.0.0.1";
    ApiServer server(*state, build_router(*state), opt);
    if (auto r = server.start(); !r) std::fprintf(stderr, "the server did not start: %s\n", r.error().c_str());
    detach([state] { drive_copy_thread(state); });
    detach([state] { print_scheduler_thread(state); });
    detach([state] { result_watcher_thread(state, Role::Main); });
    detach([state] { result_watcher_thread(state, Role::Second); });
    detach([state, &sent, &sent_bytes] {
        snapshot_thread(state, [&](std::string_view, std::string_view json) {
            ++sent;
            sent_bytes += json.size();
        });
    });

    std::this_thread::sleep_for(std::chrono::seconds(3));  // the first passes
    const int settled = sent.load();
    const double load0 = load_average();
    const long long t0 = cpu_ticks();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long t1 = cpu_ticks();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double cpu = static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK));

    std::printf("%zu unfinished jobs loaded; %d snapshot(s) sent while settling (%zu bytes)\n", loaded, settled,
                sent_bytes.load());
    std::printf("at rest for %.1f s: CPU %.3f s = %.2f %% of one core (goal: below 1 %%); snapshots sent: %d (goal: 0); "
                "load average %.1f to %.1f\n",
                wall, cpu, 100.0 * cpu / wall, sent.load() - settled, load0, load_average());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The threads never end: leave without running the state's destructors.
    std::_Exit(0);
}
