// The folder of a new event whose name N - 1 earlier events already took:
// ensure_event_dir for the Nth "Wedding" (N = 1, 99, 150, 1,000 and 5,000),
// beside 10,000 folders of other names, on a database file as the core keeps
// it. Each timed call records the folder and makes it on disk; the row and the
// folder are taken away again outside the timing, so every call is the Nth.
//
//   bench_event_dirs
//
// Goal: the 150th answers within a few milliseconds of the first.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "db/schema.h"
#include "storage/event_dirs.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

struct Store {
    fs::path dir;
    Guarded<std::unique_ptr<Database>> db{"database lock poisoned"};

    explicit Store(int same_name) {
        std::string tmpl = (fs::temp_directory_path() / "kestrova-bench-event-dirs-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        auto d = Database::open(dir / "t.sqlite3");
        if (!d || !run_main_schema(**d)) std::abort();
        (void)(*d)->exec("BEGIN");
        for (int i = 0; i < 10'000; ++i)
            (void)(*d)->run("INSERT INTO event_dirs VALUES (?1, ?2, 'x')", fmt::format("o{}", i),
                            fmt::format("Acara {}{}", i, i % 3 ? "" : " (2)"));
        for (int i = 1; i < same_name; ++i)
            (void)(*d)->run("INSERT INTO event_dirs VALUES (?1, ?2, 'Wedding')", fmt::format("w{}", i),
                            i == 1 ? std::string("Wedding") : fmt::format("Wedding ({})", i));
        (void)(*d)->exec("COMMIT");
        **db.lock() = std::move(*d);
    }
    ~Store() {
        **db.lock() = nullptr;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_NewEventOfOneName(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Store s(n);
    const fs::path root = s.dir / "Kestrova";
    const std::optional<std::string> id = "new", name = "Wedding";
    for (auto _ : state) {
        auto r = ensure_event_dir(s.db, root, id, name);
        state.PauseTiming();
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
        (void)(**s.db.lock())->run("DELETE FROM event_dirs WHERE event_key='new'");
        fs::remove(*r);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_NewEventOfOneName)->Arg(1)->Arg(99)->Arg(150)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
