// A tidy holds the transition lock for its whole run. The window's thread
// (here the thread that hands every call to the dispatcher, as the shell's
// main loop does) must stay free meanwhile: it answers the snapshot and runs
// the stop while the commands that wait for the lock wait elsewhere, and
// those still take effect, in the order they were clicked, once the tidy ends.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "commands/commands_fixture.h"
#include "photos/tidy.h"
#include "proto/job.h"

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void store_job(AppState& state, const std::string& id, JobState s, const fs::path& file) {
    Job j;
    j.id = id;
    j.client_job_id = "c-" + id;
    j.state = s;
    j.sha256 = std::string(64, 'a');
    j.event_id = "e1";
    j.event_name = "Pesta";
    j.created_at_ms = 1'700'000'000'000;
    j.file_path = file.string();
    std::string json;
    write_job_json(j, json, json::JsonForm::Stored);
    {
        auto db = state.db.lock();
        ASSERT_TRUE(db);
        auto r = (**db)->run(
            "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES(?1,'tab',?2,?3,?4,1)", id,
            j.client_job_id, json, j.file_path);
        ASSERT_TRUE(r) << r.error();
    }
    (*state.state.lock())->jobs.push_back(j);
}

}  // namespace

TEST(BusyTidy, TheWindowAnswersAndStopsWhileLockWaitingCommandsWaitTheirTurn) {
    kestrova::testing::Commands c;
    AppState& state = *c.state;
    const fs::path outside = c.tmp / "old/a.jpg";
    kestrova::testing::write_text(outside, "jpeg");
    store_job(state, "done", JobState::Completed, outside);
    store_job(state, "waiting", JobState::Queued, {});

    // The tidy stops after moving its photo, the lock held, until released.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    set_tidy_step_hook([&, once = true](TidyStep s) mutable {
        if (s != TidyStep::Moved || !std::exchange(once, false)) return;
        holding.set_value();
        released.wait_for(std::chrono::seconds(20));
    });
    auto tidy = c.send("tidy_photos", "{}");
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // One click of each command that waits for the lock, then the snapshot
    // and the stop, all from the window's thread.
    const std::vector<std::pair<std::string, std::string>> clicks{
        {"set_auto_print", R"({"enabled":false})"},
        {"set_auto_print", R"({"enabled":true})"},
        {"set_overflow", R"({"enabled":false})"},
        {"unbind_role", R"({"role":"second"})"},
        {"cancel_job", R"({"jobId":"waiting"})"},
        {"reprint_job", R"({"jobId":"done","copies":1})"},
        {"clear_finished", "{}"},
        {"delete_gallery_file", R"({"jobId":"absent"})"},
    };
    std::vector<std::future<CommandReply>> answers;
    std::future<CommandReply> snapshot;
    std::optional<GuardedDatabase::Lock> held;
    double snapshot_ms = -1, stop_ms = -1;
    std::promise<void> window_done, let_go;
    std::thread window([&] {
        const auto t0 = Clock::now();
        for (const auto& [name, args] : clicks) answers.push_back(c.send(name, args));
        snapshot = c.send("get_snapshot", "{}");
        snapshot_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const auto t1 = Clock::now();
        if (auto lock = on_app_exit(c.app)) held.emplace(std::move(*lock));
        stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        window_done.set_value();
        // A mutex is given back by the thread that took it.
        let_go.get_future().wait();
        held.reset();
    });
    const bool free = window_done.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(free) << "the window's thread waited for the tidy";
    if (free) {
        EXPECT_LT(snapshot_ms, 1000);
        ASSERT_EQ(snapshot.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_TRUE(snapshot.get().ok);
        EXPECT_GE(stop_ms, 0);
        EXPECT_LT(stop_ms, 1000) << "the stop ends within a second";
        EXPECT_TRUE(held) << "the stop took the database";
        for (auto& a : answers)
            EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "waiting for the tidy";
    }

    // The process would end here; in the test the tidy and the commands go on.
    let_go.set_value();
    release.set_value();
    window.join();
    ASSERT_TRUE(tidy.get().ok);
    set_tidy_step_hook(nullptr);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << clicks[i].first;
        const CommandReply r = answers[i].get();
        if (clicks[i].first == "delete_gallery_file")
            EXPECT_EQ(r.error, "Foto tidak ditemukan");
        else
            EXPECT_TRUE(r.ok) << clicks[i].first << ": " << r.error;
    }
    auto mem = state.state.lock();
    ASSERT_TRUE(mem);
    EXPECT_TRUE((*mem)->auto_print) << "the clicks took effect in their order";
    EXPECT_FALSE((*mem)->overflow);
    ASSERT_EQ((*mem)->jobs.size(), 1u) << "clear_finished ran after the cancel and the reprint";
    EXPECT_EQ((*mem)->jobs.begin()->state, JobState::Queued);
    EXPECT_TRUE(fs::exists((*mem)->jobs.begin()->file_path)) << "the reprint names where the tidy moved the photo";
    EXPECT_FALSE(fs::exists(outside));
}
