// Export and import of a full report history (100,000 records: this run's
// session and 99,999 entries), measured against the sqlite3 shell's
// `.import --csv` of the same file into a plain table on the same disk.
// The import is timed along the command's own path from the chosen file
// (`import_report_file`: reading the file, checking it, writing it), in nine
// pairs with the reference, alternating which runs first; the medians are
// compared, with the load average beside them.
// Goals: import at most 2x that reference, export at most 1x.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "reports/report_export.h"
#include "reports/report_import.h"
#include "print/cups_backend.h"
#include "state/app_state.h"

// Passed to posix_spawnp below, so the sqlite3 shell runs with this process's environment.
extern char** environ;

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// How many runs best_ms makes; only the export is timed this way.
constexpr int kRuns = 5;
// An odd count, so the median is one real pair: index 4 of 9. Even pairs run the import first and
// odd pairs the reference first, which gives five import-first pairs and four reference-first
// pairs.
constexpr int kPairs = 9;

std::string load_average() {
    auto text = read_file("/proc/loadavg");
    if (!text) return "unknown";
    auto end = text->find(' ', text->find(' ', text->find(' ') + 1) + 1);
    return text->substr(0, end);
}

double elapsed_ms(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Takes the vector by value, so sorting leaves the caller's per-pair lists in run order for the
// table printed later. With an even size it picks the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ends the whole program when the state can't be opened, so every caller gets a usable state.
std::unique_ptr<AppState> open_state(const fs::path& dir) {
    auto st = open_app_state(dir / "data", dir / "photos", make_cups_backend());
    if (!st) {
        std::fprintf(stderr, "cannot open the state: %s\n", st.error().c_str());
        std::exit(1);
    }
    return std::move(*st);
}

// The best of a few runs, in milliseconds; `prepare` runs untimed before
// each, and `after` untimed after each.
double best_ms(const std::function<void()>& prepare, const std::function<void()>& work,
               const std::function<void()>& after = [] {}) {
    // Starts above any real time, so the first run always replaces it.
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        after();
    }
    return best;
}

void run_sqlite_import(const fs::path& db, const fs::path& csv) {
    // The shell takes the dot-command as an argument after the database path. Because the database
    // file is deleted before each run, `.import` creates the `reports` table from the CSV's header
    // row every time.
    std::string script = ".import --csv " + csv.string() + " reports";
    const char* argv[] = {"sqlite3", db.c_str(), script.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot start sqlite3\n");
        std::exit(1);
    }
    int status = 0;
    // The run only counts as the reference if sqlite3 exited normally with status 0; anything else
    // ends the program.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sqlite3 .import failed\n");
        std::exit(1);
    }
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/kestrova-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // The source state's own session is the 100,000th record beside the 99,999 entries inserted
    // below.
    auto source = open_state(dir / "a");
    {
        auto db = source->db.lock();
        // The recursive CTE counts i from 1 to 99999. Each id embeds i, so ids are unique. Every
        // fifth entry is 'failed', and copies cycle through 1, 2 and 3.
        auto r = (**db)->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
            "INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms,role) "
            "SELECT printf('%08x-5b1d-4c3a-9e7f-%012d',i,i),'" + source->report_session_id +
            "',CASE i%5 WHEN 0 THEN 'failed' ELSE 'completed' END,1+i%3,'2026-12-14',1797278400000+i,'main' FROM n");
        if (!r) {
            std::fprintf(stderr, "cannot fill the history: %s\n", r.error().c_str());
            return 1;
        }
    }

    fs::path csv = dir / "reports.csv";
    std::uint64_t rows = 0;
    // Each of the kRuns runs rebuilds the CSV and overwrites the same file. `rows` keeps the count
    // from the last run.
    double export_ms = best_ms([] {}, [&] {
        auto built = with_database(*source, [](Database& db) { return build_report_csv(db); });
        if (!built) std::exit((std::fprintf(stderr, "%s\n", built.error().c_str()), 1));
        if (auto put = put_report_file(csv, built->first); !put)
            std::exit((std::fprintf(stderr, "%s\n", put.error().c_str()), 1));
        rows = built->second;
    });
    // Measured after the last export, which is the file every import and reference run reads.
    auto size = fs::file_size(csv);

    const std::string load_before = load_average();
    std::unique_ptr<AppState> target;
    std::uint64_t imported = 0;
    fs::path ref = dir / "reference.db";
    std::vector<double> import_ms, reference_ms, ratios, checkpoint_ms;
    for (int pair = 0; pair < kPairs; ++pair) {
        auto run_import = [&] {
            // Closes the previous pair's state before opening the next one, so its background work
            // can't overlap this pair's timing.
            target.reset();
            // A fresh folder per pair (b0 to b8), so each import goes into an empty database.
            target = open_state(dir / ("b" + std::to_string(pair)));
            double took = elapsed_ms([&] {
                auto r = import_report_file(target->db, target->reports_rev, csv);
                if (!r) std::exit((std::fprintf(stderr, "%s\n", r.error().c_str()), 1));
                imported = r->imported;
            });
            // Untimed: how long the background thread then needs to copy the
            // import's log back into the database.
            checkpoint_ms.push_back(elapsed_ms([&] {
                // Spins, re-taking the lock each time, until the background thread reports at
                // least one checkpoint.
                for (;;) {
                    auto db = target->db.lock();
                    if ((**db)->background_checkpoints() > 0) break;
                }
            }));
            return took;
        };
        auto run_reference = [&] {
            std::error_code ec;
            // The error is ignored because the file doesn't exist before the first reference run.
            fs::remove(ref, ec);
            return elapsed_ms([&] { run_sqlite_import(ref, csv); });
        };
        double a = 0, b = 0;
        if (pair % 2 == 0) {
            a = run_import();
            b = run_reference();
        } else {
            b = run_reference();
            a = run_import();
        }
        import_ms.push_back(a);
        reference_ms.push_back(b);
        // Per-pair ratio, so a load change inside one pair affects both of its sides.
        ratios.push_back(a / b);
    }
    const std::string load_after = load_average();

    std::printf("records %llu, file %llu bytes, load average %s before, %s after\n",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(size), load_before.c_str(),
                load_after.c_str());
    std::printf("export                 %8.1f ms  (best of %d)\n", export_ms, kRuns);
    std::printf("import (the command's path from the file), %d pairs with the reference:\n", kPairs);
    for (int i = 0; i < kPairs; ++i)
        std::printf("  pair %d  import %7.1f ms  reference %7.1f ms  %5.2f x\n", i + 1, import_ms[i], reference_ms[i],
                    ratios[i]);
    std::printf("import                 %8.1f ms  (median; %llu imported)\n", median(import_ms),
                static_cast<unsigned long long>(imported));
    std::printf("  then the log copied back in the background: %.1f ms (median, not in the import's time)\n",
                median(checkpoint_ms));
    std::printf("sqlite3 .import --csv  %8.1f ms  (median, reference)\n", median(reference_ms));
    // Ratio of the medians, with the median of the per-pair ratios printed next to it.
    std::printf("import / reference     %8.2f  (medians; goal <= 2)\n", median(import_ms) / median(reference_ms));
    std::printf("  median of the pairs' ratios %.2f\n", median(ratios));
    // The export's best time is compared with the reference's median.
    std::printf("export / reference     %8.2f  (goal <= 1)\n", export_ms / median(reference_ms));

    // Both states are closed before their folders are deleted.
    target.reset();
    source.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
