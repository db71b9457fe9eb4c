// A stop while a long photo tidy holds the transition lock: the tidy ends
// after the photo it is moving, the commands already clicked run in their
// order, and the process can end well within two seconds. What a new start
// then reads is what the operator clicked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/run.h"
#include "commands/commands_fixture.h"
#include "photos/tidy.h"
#include "pipeline/print_road_fixture.h"
#include "pipeline/print_scheduler.h"
#include "print/cups_backend.h"
#include "proto/job.h"
#include "state/instance_lock.h"
#include "state/job_store.h"
#include "state/load_state.h"
#include "support/make_job.h"
#include "support/bounds.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhotos = 3000;

Job booth_job(const std::string& id, JobState s, const fs::path& file) {
    Job j = kestrova::testing::make_job(id, s);
    j.event_id = "e1";
    j.event_name = "Pesta";
    j.file_path = file.string();
    return j;
}

// Stores the jobs in one transaction and puts them in the in-memory queue.
void store_jobs(AppState& state, const std::vector<Job>& jobs) {
    {
        auto db = state.db.lock();
        ASSERT_TRUE(db);
        auto tx = Transaction::begin(***db);
        ASSERT_TRUE(tx) << tx.error();
        for (const Job& j : jobs) {
            auto r = insert_job_row(***db, "tab", j);
            ASSERT_TRUE(r) << r.error();
        }
        ASSERT_TRUE(tx->commit());
    }
    auto mem = state.state.lock();
    for (const Job& j : jobs) (*mem)->jobs.push_back(j);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The stop's limits, stretched for a slower (instrumented) build.
StopLimits scaled(StopLimits limits = {}) {
    using kestrova::testing::kSlowdown;
    limits.move *= kSlowdown;
    limits.commands *= kSlowdown;
    limits.whole *= kSlowdown;
    return limits;
}

// What a new start reads: the database file as the stop leaves it (the
// process ends holding its lock), opened in a data folder of its own.
std::unique_ptr<AppState> next_start(kestrova::testing::Commands& c, const std::string& name) {
    const fs::path next_data = c.tmp / name;
    fs::create_directories(next_data);
    fs::copy_file(c.tmp / "data/assistant.sqlite3", next_data / "assistant.sqlite3");
    auto next = open_app_state(next_data, c.tmp / "photos", make_cups_backend());
    EXPECT_TRUE(next) << (next ? "" : next.error());
    return next ? std::move(*next) : nullptr;
}

}  // namespace

TEST(Stop, DuringATidyTheClickedCommandsRunAndANewStartFindsThem) {
    kestrova::testing::Commands c;
    AppState& state = *c.state;
    std::vector<Job> jobs;
    for (int i = 0; i < kPhotos; ++i) {
        const fs::path file = c.tmp / "old" / ("p" + std::to_string(i) + ".jpg");
        kestrova::testing::write_text(file, "jpeg");
        jobs.push_back(booth_job("done-" + std::to_string(i), JobState::Completed, file));
    }
    jobs.push_back(booth_job("waiting", JobState::Queued, {}));
    store_jobs(state, jobs);
    (*state.state.lock())->untidy_photos = kPhotos;

    // Each move takes at least a millisecond, as on a slow card: the whole
    // tidy takes several seconds, far longer than a stop may.
    std::atomic<int> moved{0};
    set_tidy_step_hook([&](TidyStep s) {
        if (s == TidyStep::Moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (s == TidyStep::RowsPointed) moved.fetch_add(1);
    });
    auto tidy = c.send("tidy_photos", "{}");
    const auto begun = Clock::now();
    while (moved.load() < 50 && ms_since(begun) < 10'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(moved.load(), 50) << "the tidy did not get going";

    auto cancel = c.send("cancel_job", R"({"jobId":"waiting"})");
    auto auto_print = c.send("set_auto_print", R"({"enabled":false})");
    ASSERT_EQ(tidy.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the tidy still runs";

    // The signal: the exit hook runs on the window's thread (this one).
    const auto t0 = Clock::now();
    using kestrova::testing::kSlowdown;
    auto held = stop_app(c.app, *c.dispatcher, scaled());
    const double stop_ms = ms_since(t0);
    ASSERT_TRUE(held) << "the stop took the database";
    EXPECT_LT(stop_ms, 2000 * kSlowdown) << "the stop ends within two seconds";

    // Both clicks ran and were answered before the stop ended.
    for (auto* answer : {&cancel, &auto_print}) {
        const bool ready = answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        EXPECT_TRUE(ready) << "a clicked command was left waiting";
        if (ready) {
            EXPECT_TRUE(answer->get().ok);
        }
    }
    // The tidy ended early, answering what it moved.
    const int moved_at_stop = moved.load();
    EXPECT_LT(moved_at_stop, kPhotos) << "the tidy went on to the end";
    if (tidy.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
        const CommandReply report = tidy.get();
        ASSERT_TRUE(report.ok) << report.error;
        EXPECT_NE(report.json.find("\"moved\":" + std::to_string(moved_at_stop) + ","), std::string::npos)
            << report.json;
    } else {
        ADD_FAILURE() << "the tidy goes on after the stop";
    }

    // A click after the stop began is refused at once, not left unanswered.
    const CommandReply late = c.call("set_overflow", R"({"enabled":false})");
    EXPECT_EQ(late.error, kStoppingRefusal);

    // The process ends here, holding the database: a new start reads the file
    // as it stands now.
    const fs::path next_data = c.tmp / "next";
    fs::create_directories(next_data);
    fs::copy_file(c.tmp / "data/assistant.sqlite3", next_data / "assistant.sqlite3");
    held.reset();
    set_tidy_step_hook(nullptr);

    auto next = open_app_state(next_data, c.tmp / "photos", make_cups_backend());
    ASSERT_TRUE(next) << next.error();
    auto row = load_job_row(**next, "waiting");
    ASSERT_TRUE(row && *row) << "the waiting job is stored";
    EXPECT_EQ((*row)->first.state, JobState::Canceled) << "the canceled job would print after the restart";
    auto mem = (*next)->state.lock();
    ASSERT_TRUE(mem);
    EXPECT_FALSE((*mem)->auto_print);
    EXPECT_TRUE((*mem)->overflow) << "the refused click changed nothing";
    EXPECT_EQ((*mem)->untidy_photos, static_cast<std::uint64_t>(kPhotos - moved_at_stop))
        << "each moved photo is recorded; the next tidy does the rest";
}

// A stop that comes while the tidy copies a large photo to another volume
// (seconds, longer than the time the clicked commands get) waits for that one
// move to end before it counts their time: the click runs, and a new start
// finds its effect. A move that outlasts even that wait leaves the click
// refused, with an answer, and not run, never silently dropped.
TEST(Stop, AMoveUnderWayIsAwaitedThenEachClickRunsOrIsRefusedWithAnAnswer) {
    using namespace std::chrono_literals;
    using kestrova::testing::kSlowdown;
    static constexpr auto kMove = 1000ms;         // the photo being moved when the stop comes
    static constexpr auto kCommandLimit = 500ms;  // shorter than that move
    struct Case {
        const char* name;
        std::chrono::milliseconds move_limit;
        bool runs;
    } cases[] = {
        {"a move that ends within the stop's wait", 30'000ms, true},
        {"a move that outlasts it", 200ms, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kestrova::testing::Commands c;
        std::vector<Job> jobs;
        for (int i = 0; i < 3; ++i) {
            const fs::path file = c.tmp / "old" / ("p" + std::to_string(i) + ".jpg");
            kestrova::testing::write_text(file, "jpeg");
            jobs.push_back(booth_job("done-" + std::to_string(i), JobState::Completed, file));
        }
        jobs.push_back(booth_job("waiting", JobState::Queued, {}));
        store_jobs(*c.state, jobs);

        std::promise<void> moving;
        set_tidy_step_hook([&moving, first = true](TidyStep s) mutable {
            if (s != TidyStep::Moved || !std::exchange(first, false)) return;
            moving.set_value();
            std::this_thread::sleep_for(kMove * kSlowdown);
        });
        auto tidy = c.send("tidy_photos", "{}");
        ASSERT_EQ(moving.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto cancel = c.send("cancel_job", R"({"jobId":"waiting"})");

        const auto t0 = Clock::now();
        auto held = stop_app(c.app, *c.dispatcher, scaled({.move = k.move_limit, .commands = kCommandLimit}));
        const double stop_ms = ms_since(t0);
        ASSERT_TRUE(held) << "the stop took the database";
        const std::chrono::duration<double, std::milli> bound = (k.runs ? kMove : k.move_limit) + 2000ms;
        EXPECT_LT(stop_ms, bound.count() * kSlowdown);

        const bool answered = cancel.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the clicked command was left unanswered";
        if (answered) {
            const CommandReply answer = cancel.get();
            if (k.runs) {
                EXPECT_TRUE(answer.ok) << answer.error;
            } else {
                EXPECT_EQ(answer.error, kStoppingRefusal);
            }
        }
        if (auto next = next_start(c, "next")) {
            auto row = load_job_row(*next, "waiting");
            ASSERT_TRUE(row && *row);
            EXPECT_EQ((*row)->first.state == JobState::Canceled, k.runs)
                << "a new start reads " << to_text((*row)->first.state);
        }
        // The process would end here; in the test the tidy finishes first.
        held.reset();
        EXPECT_EQ(tidy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        set_tidy_step_hook(nullptr);
    }
}

// A click that waits past the commands' time, and another process reading the
// database (its readers keep the exit from emptying the log): the exit's copy
// of the log gets only what is left of the stop's time, and the click is
// answered.
TEST(Stop, EndsWithinTwoSecondsWhenAClickBlocksAndAnotherProcessReadsTheDatabase) {
    using kestrova::testing::kSlowdown;
    kestrova::testing::Commands c;
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2((c.tmp / "data/assistant.sqlite3").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM jobs;", nullptr, nullptr, nullptr), SQLITE_OK);

    // Something else holds the transition lock past the commands' time.
    std::promise<void> holding, let_go;
    std::thread holder([&, go = let_go.get_future()] {
        auto transition = c.state->transition.lock();
        holding.set_value();
        go.wait();
    });
    holding.get_future().wait();
    auto click = c.send("set_auto_print", R"({"enabled":false})");

    const auto t0 = Clock::now();
    auto held = stop_app(c.app, *c.dispatcher, scaled());
    const double stop_ms = ms_since(t0);
    EXPECT_TRUE(held);
    EXPECT_LT(stop_ms, 2000.0 * kSlowdown) << "the stop ends within two seconds";
    const bool answered = click.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the click was left unanswered";
    if (answered) {
        EXPECT_EQ(click.get().error, kStoppingRefusal);
    }

    let_go.set_value();
    holder.join();
    held.reset();
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
}

// A stop while the print system is taking a sheet: the stop waits for the
// answer and stores it, so a new start reads what the print system did with
// the sheet (taken with its ticket, refused and waiting, failed), never a
// sheet lost in the hand-over. Only a hand-over that outlasts the stop's wait
// is left open, as a crash would leave it.
TEST(Stop, AHandOverUnderWayHasItsOutcomeStoredBeforeTheExit) {
    using namespace std::chrono_literals;
    using kestrova::testing::kSlowdown;
    static constexpr auto kAnswerAfter = 600ms;  // how long the print system takes the sheet
    auto accepted = [] {
        PrintOutcome o;
        o.spooler_ticket = "42";
        o.printed_device_name = "A";
        return std::expected<PrintOutcome, PrintError>(o);
    };
    struct Case {
        const char* name;
        std::expected<PrintOutcome, PrintError> answer;
        std::chrono::milliseconds wait_limit;
        JobState next_start_reads;
        std::string ticket;
    } cases[] = {
        {"taken by the print system", accepted(), kStopHandOverLimit, JobState::SpoolerAccepted, "42"},
        {"refused by a queue that takes no jobs",
         std::unexpected(PrintError::make(kQueueNotAccepting, "tidak menerima")), kStopHandOverLimit,
         JobState::WaitingPrinter, ""},
        {"failed by the print system", std::unexpected(PrintError::make(kPrintOperationFailed, "rusak")),
         kStopHandOverLimit, JobState::Failed, ""},
        // Left in the hand-over: the next start asks CUPS about it.
        {"outlasting the stop's wait", accepted(), 100ms, JobState::Spooling, ""},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kestrova::testing::Commands c;
        auto backend = std::make_shared<kestrova::testing::ScriptedBackend>();
        backend->print_result = k.answer;
        std::promise<void> entered;
        backend->while_printing = [&entered] {
            entered.set_value();
            std::this_thread::sleep_for(kAnswerAfter * kSlowdown);
        };
        c.state->print_backend = backend;
        (*c.state->state.lock())->roles = {kestrova::testing::binding(Role::Main, "A")};
        Job job = booth_job("j", JobState::Queued, {});
        job.target = JobTarget::Main;
        store_jobs(*c.state, {job});

        ASSERT_TRUE(scheduler_tick(c.state));
        ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
        const auto t0 = Clock::now();
        auto held = stop_app(c.app, *c.dispatcher, scaled({.handovers = k.wait_limit}));
        ASSERT_TRUE(held) << "the stop took the database";
        if (k.next_start_reads != JobState::Spooling) {
            EXPECT_LT(ms_since(t0), (std::chrono::duration<double, std::milli>(kAnswerAfter + 2000ms).count() * kSlowdown));
        }
        if (auto next = next_start(c, "next-" + std::to_string(n++))) {
            auto row = load_job_row(*next, "j");
            ASSERT_TRUE(row && *row);
            const Job& stored = (*row)->first;
            EXPECT_EQ(stored.state, k.next_start_reads) << "a new start reads " << to_text(stored.state);
            EXPECT_EQ(stored.spooler_ticket.value_or(""), k.ticket);
        }
        // The process would end here; in the test the print thread stores
        // what it has once the database is free, and ends.
        held.reset();
        EXPECT_TRUE(c.state->handovers.wait_until_idle(Clock::now() + 10s * kSlowdown));
    }
}

namespace {

// A hand-over the print system holds until the test lets it go; the stop
// waits for it meanwhile.
struct HeldHandOver {
    kestrova::testing::Commands c;
    std::shared_ptr<kestrova::testing::ScriptedBackend> backend = std::make_shared<kestrova::testing::ScriptedBackend>();
    std::promise<void> entered;
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::atomic<bool> answered{false};

    HeldHandOver() {
        using namespace std::chrono_literals;
        backend->while_printing = [this] {
            entered.set_value();
            released.wait();
        };
        c.state->print_backend = backend;
        (*c.state->state.lock())->roles = {kestrova::testing::binding(Role::Main, "A")};
        Job job = booth_job("j", JobState::Queued, {});
        job.target = JobTarget::Main;
        store_jobs(*c.state, {job});
        EXPECT_TRUE(scheduler_tick(c.state));
        EXPECT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    }
    ~HeldHandOver() {
        answer();  // the print thread ends before the state goes
        c.state->handovers.wait_until_idle(Clock::now() + std::chrono::seconds(10));
    }
    // The print system answers: it took the sheet.
    void answer() {
        if (!answered.exchange(true)) let_go.set_value();
    }
    fs::path data() const { return c.tmp / "data"; }
};

}  // namespace

// A start while the program stops (its window gone, the stop waiting for the
// print system) waits for that program to end and then goes on with its own
// window; the next holder of the folder runs unmarked.
TEST(Stop, AStartWhileTheStopWaitsWaitsForTheProgramToEnd) {
    using namespace std::chrono_literals;
    HeldHandOver h;
    ASSERT_EQ(instance_state(h.data()), InstanceState::Running) << "before the stop a start shows the window";

    // The database lock the stop takes is held, and given back, by the
    // stopping thread itself, as a mutex must be.
    std::promise<bool> stopped;
    std::promise<void> process_ends;
    auto stopped_future = stopped.get_future();
    std::thread stopper([&, ends = process_ends.get_future()] {
        auto held = stop_app(h.c.app, *h.c.dispatcher, scaled({.handovers = 30s}));
        stopped.set_value(held.has_value());
        ends.wait();
    });
    // The start comes once the stop has begun (the stop marks the lock first thing).
    const auto marked_by = std::chrono::steady_clock::now() + 10s;
    while (instance_state(h.data()) != InstanceState::Stopping && std::chrono::steady_clock::now() < marked_by)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(instance_state(h.data()), InstanceState::Stopping) << "the stop marks the lock";

    std::atomic<int> said{0};
    auto start = std::async(std::launch::async, [&] {
        return wait_while_instance_stops(h.data(), [&] { ++said; }, 20ms);
    });
    EXPECT_EQ(start.wait_for(1s), std::future_status::timeout) << "the start did not wait for the stopping program";
    h.answer();
    EXPECT_TRUE(stopped_future.get()) << "the stop holds the database";
    EXPECT_EQ(start.wait_for(300ms), std::future_status::timeout) << "the program has not ended yet: it holds the lock";

    process_ends.set_value();
    stopper.join();
    h.c.state->lock_fd.reset();  // the process ends
    ASSERT_EQ(start.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(start.get(), InstanceState::None) << "the start goes on with its window";
    EXPECT_EQ(said.load(), 1) << "the start says once that it waits";

    // The next program takes the folder: a start then finds it running.
    auto next = open_app_state(h.data(), h.c.tmp / "photos", make_cups_backend());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(instance_state(h.data()), InstanceState::Running) << "the earlier stop's mark is gone";
}

// Ctrl-C, SIGTERM or SIGHUP while the stop waits for the print system: the
// first says what it waits for and the wait goes on, so a slow CUPS still
// gets its answer stored; the next ends the wait, and the sheet is left as a
// kill leaves it: not surely sent.
TEST(Stop, ASignalDuringTheHandOverWaitSaysWhatItWaitsForAndTheNextEndsIt) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        int signals;
        JobState next_start_reads;
        bool ends_without_answer;
    } cases[] = {
        {"one signal", 1, JobState::SpoolerAccepted, false},
        {"two signals", 2, JobState::Spooling, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HeldHandOver h;
        std::atomic<int> signals{0};
        ::testing::internal::CaptureStderr();
        const auto t0 = Clock::now();
        std::thread sender([&] {
            for (int i = 0; i < k.signals; ++i) {
                std::this_thread::sleep_for(300ms);
                ++signals;
            }
            // Without the insisting signal the print system answers after a while.
            std::this_thread::sleep_for(700ms);
            if (!k.ends_without_answer) h.answer();
        });
        auto held = stop_app(h.c.app, *h.c.dispatcher, scaled({.handovers = 30s}), &signals);
        const double took = ms_since(t0);
        sender.join();
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(held);
        EXPECT_THAT(said, ::testing::ContainsRegex(
                              "Masih menunggu 1 cetakan yang sedang diserahkan ke CUPS \\(paling lama [23][0-9] s lagi\\)"));
        EXPECT_EQ(said.find("Berhenti tanpa menunggu lagi.") != std::string::npos, k.ends_without_answer) << said;
        if (k.ends_without_answer) {
            EXPECT_LT(took, 600.0 + 1000.0 * kestrova::testing::kSlowdown) << "the second signal ended the wait";
        } else {
            EXPECT_GT(took, 1000.0) << "one signal does not end the wait";
        }
        if (auto next = next_start(h.c, "signal-" + std::to_string(n++))) {
            auto row = load_job_row(*next, "j");
            ASSERT_TRUE(row && *row);
            EXPECT_EQ((*row)->first.state, k.next_start_reads) << to_text((*row)->first.state);
        }
        held.reset();
    }
}
