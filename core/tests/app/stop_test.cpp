// A stop while a long photo tidy holds the transition lock: the tidy ends
// after the photo it is moving, the commands already clicked run in their
// order, and the process can end well within two seconds. What a new start
// then reads is what the operator clicked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/run.h"
#include "commands/commands_fixture.h"
#include "photos/tidy.h"
#include "print/cups_backend.h"
#include "proto/job.h"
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
    auto held = stop_app(c.app, *c.dispatcher, kStopCommandLimit * kSlowdown);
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
