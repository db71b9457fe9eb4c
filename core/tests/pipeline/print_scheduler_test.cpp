// The print scheduler tick on a real database: hiding finished jobs, the copy
// split, routing changes, and hand-overs that are stored before their print
// thread starts (or put back when they cannot be stored).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "base/time.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/print_road_fixture.h"
#include "pipeline/routing.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

class PrintScheduler : public PrintRoadTest {
protected:
    // Runs one tick with a starter that records each task and, at that very
    // moment, the job's stored state.
    void tick() {
        auto r = scheduler_tick(state, [this](PrintTask t) {
            started.push_back(t);
            stored_at_start.push_back(std::string(to_text(stored_job(*state, t.job.id).state)));
            return true;
        });
        ASSERT_TRUE(r.has_value()) << r.error();
    }

    Job queued(std::string id, JobTarget target = JobTarget::Auto, std::int32_t copies = 1,
               std::int64_t created = 1'700'000'000'000) {
        Job j = make_job(std::move(id), JobState::Queued, created);
        j.target = target;
        j.copies = copies;
        j.file_path = (tmp / "photos" / "p.jpg").string();
        return j;
    }

    void sql(const std::string& s) { exec(*state, s); }

    std::vector<PrintTask> started;
    std::vector<std::string> stored_at_start;
};

}  // namespace

TEST_F(PrintScheduler, FinishedJobsLeaveTheQueueTwentySecondsAfterTheyFinished) {
    const auto now = static_cast<std::int64_t>(now_ms());
    struct Case {
        const char* id;
        JobState state;
        std::int64_t finished_ago;
        bool hidden;
    } cases[] = {
        {"done-old", JobState::Completed, 20'500, true},
        {"canceled-old", JobState::Canceled, 60'000, true},
        {"done-recent", JobState::Completed, 15'000, false},
        {"failed-old", JobState::Failed, 600'000, false},
        {"unknown-old", JobState::UnknownAfterSend, 600'000, false},
    };
    for (const auto& c : cases) {
        Job j = make_job(c.id, c.state);
        j.finished_at_ms = now - c.finished_ago;
        add_job(j);
    }
    tick();
    for (const auto& c : cases) {
        EXPECT_EQ(!memory_job(c.id), c.hidden) << c.id;
        EXPECT_EQ(query_text(*state, std::string("SELECT queue_hidden FROM jobs WHERE id='") + c.id + "'"),
                  c.hidden ? "1" : "0")
            << c.id;
    }
}

TEST_F(PrintScheduler, HidingThatCannotBeStoredKeepsTheJobsAndWarns) {
    Job j = make_job("done-old", JobState::Completed);
    j.finished_at_ms = static_cast<std::int64_t>(now_ms()) - 30'000;
    add_job(j);
    sql("CREATE TEMP TRIGGER no_hide BEFORE UPDATE OF queue_hidden ON jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    tick();
    EXPECT_TRUE(memory_job("done-old"));
    EXPECT_EQ(warnings(), std::vector<std::string>{"Penyimpanan antrean: disk full"});
}

TEST_F(PrintScheduler, ThreeCopiesOverTwoIdlePrintersSplitIntoOneCopyJobs) {
    set_roles({binding(Role::Main, "A"), binding(Role::Second, "B")});
    add_job(queued("orig", JobTarget::Auto, 3));
    tick();

    auto jobs = memory_jobs();
    ASSERT_EQ(jobs.size(), 3u);
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.copy_index < b.copy_index; });
    const Job &first = jobs[0], &second = jobs[1], &third = jobs[2];
    ASSERT_TRUE(first.copy_group_id);
    const std::string group = *first.copy_group_id;

    EXPECT_EQ(first.id, "orig");
    EXPECT_EQ((std::tuple{first.copies, first.copy_index, first.copy_total}), (std::tuple{1, 1, 3}));
    EXPECT_EQ(first.state, JobState::Spooling);
    EXPECT_EQ(first.role, Role::Main);
    EXPECT_EQ(first.device_name, "A");
    EXPECT_EQ(first.route_note, "Salinan 1 dari 3 · Printer utama");

    EXPECT_EQ(second.client_job_id, "copy-" + group + "-2");
    EXPECT_EQ((std::tuple{second.copies, second.copy_index, second.copy_total}), (std::tuple{1, 2, 3}));
    EXPECT_EQ(second.state, JobState::Spooling);
    EXPECT_EQ(second.role, Role::Second);
    EXPECT_EQ(second.route_note, "Salinan 2 dari 3 · Printer kedua · Printer utama sibuk — dialihkan ke printer kedua");

    EXPECT_EQ(third.client_job_id, "copy-" + group + "-3");
    EXPECT_EQ((std::tuple{third.copies, third.copy_index, third.copy_total}), (std::tuple{1, 3, 3}));
    EXPECT_EQ(third.state, JobState::WaitingPrinter);
    EXPECT_EQ(third.route_note, "Kedua printer sedang memproses cetakan");
    EXPECT_EQ(third.copy_group_id, group);

    // Rows: the new jobs belong to the split, and everything is stored as in memory.
    for (const Job* j : {&second, &third}) {
        EXPECT_EQ(query_text(*state, "SELECT device_id FROM jobs WHERE id='" + j->id + "'"), "copy-split");
        EXPECT_EQ(query_text(*state, "SELECT file_path FROM jobs WHERE id='" + j->id + "'"), first.file_path);
    }
    auto without_path = [](Job j) {
        j.file_path.clear();
        return j;
    };
    for (const Job& j : jobs) EXPECT_EQ(stored_job(*state, j.id), without_path(j)) << j.id;
    EXPECT_EQ(query_text(*state, "SELECT SUM(copies) FROM report_entries"), "3");

    // Both hand-overs were stored before their threads started.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].job.role, Role::Main);
    EXPECT_EQ(started[1].job.role, Role::Second);
    EXPECT_EQ(stored_at_start, (std::vector<std::string>{"spooling", "spooling"}));
    EXPECT_EQ(started[1].binding->device_name, "B");
    EXPECT_EQ(started[0].state, state);
}

TEST_F(PrintScheduler, WithoutOverflowAMultiCopyJobGoesWholeToOnePrinter) {
    set_roles({binding(Role::Main, "A"), binding(Role::Second, "B")}, /*overflow=*/false);
    add_job(queued("orig", JobTarget::Auto, 3));
    tick();
    auto jobs = memory_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].copies, 3);
    EXPECT_EQ(jobs[0].state, JobState::Spooling);
    EXPECT_EQ(jobs[0].role, Role::Main);
    ASSERT_EQ(started.size(), 1u);
}

TEST_F(PrintScheduler, ASplitThatCannotBeStoredHoldsTheQueueWithItsWarning) {
    set_roles({binding(Role::Main, "A"), binding(Role::Second, "B")});
    add_job(queued("behind", JobTarget::Auto, 1, 1'700'000'000'500));
    add_job(queued("multi", JobTarget::Auto, 2, 1'700'000'000'000));
    sql("CREATE TEMP TRIGGER no_insert BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    tick();
    tick();
    EXPECT_EQ(memory_job("multi")->copies, 2);
    EXPECT_EQ(memory_job("multi")->state, JobState::Queued);
    EXPECT_EQ(memory_job("behind")->state, JobState::Queued);  // nothing jumps ahead
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "Penyimpanan antrean: Lembar salinan berikutnya belum tersimpan. Periksa ruang disk. disk full"});

    sql("DROP TRIGGER no_insert");
    tick();
    EXPECT_EQ(started.size(), 2u);
}

TEST_F(PrintScheduler, AHandOverThatCannotBeStoredWaitsAndWarnsUntilItCan) {
    set_roles({binding(Role::Main, "A")});
    add_job(queued("j", JobTarget::Main));
    sql("CREATE TEMP TRIGGER no_spool BEFORE UPDATE ON jobs WHEN json_extract(NEW.json,'$.state')='spooling' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    tick();
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(memory_job("j")->state, JobState::WaitingPrinter);
    EXPECT_EQ(memory_job("j")->route_note,
              "Cetakan belum dikirim karena antrean tidak dapat disimpan. Periksa ruang disk.");
    EXPECT_EQ(stored_job(*state, "j").state, JobState::Queued);  // the row keeps its content
    EXPECT_EQ(warnings(), std::vector<std::string>{"Penyimpanan pengiriman Printer utama: Cetakan belum dikirim. Periksa "
                                                   "ruang dan akses penyimpanan agar antrean dapat dilanjutkan."});

    sql("DROP TRIGGER no_spool");
    tick();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(stored_at_start, std::vector<std::string>{"spooling"});
    EXPECT_TRUE(warnings().empty());
}

TEST_F(PrintScheduler, OneSheetPerPrinterAndUnchangedWaitNotesAreNotWrittenAgain) {
    set_roles({binding(Role::Main, "A")});
    add_job(queued("first", JobTarget::Main, 1, 1000));
    add_job(queued("second", JobTarget::Main, 1, 2000));
    tick();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].job.id, "first");
    EXPECT_EQ(memory_job("second")->route_note, "Printer utama sedang memproses cetakan");
    EXPECT_EQ(stored_job(*state, "second").state, JobState::WaitingPrinter);

    sql("UPDATE jobs SET updated_at_ms=7 WHERE id='second'");
    tick();
    EXPECT_EQ(started.size(), 1u);  // the main printer still has its sheet
    EXPECT_EQ(query_text(*state, "SELECT updated_at_ms FROM jobs WHERE id='second'"), "7");
}

TEST_F(PrintScheduler, APoisonedTransitionLockSkipsTheTick) {
    set_roles({binding(Role::Main, "A")});
    add_job(queued("j"));
    state->transition.poison();
    tick();
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(memory_job("j")->state, JobState::Queued);
}

TEST_F(PrintScheduler, AThreadThatCannotBeStartedEndsTheScheduler) {
    set_roles({binding(Role::Main, "A")});
    add_job(queued("j"));
    auto r = scheduler_tick(state, [](PrintTask) { return false; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "failed to spawn thread");
}

namespace {

// The jobs as a new start reads them from a copy of the database file made now
// (the process ending here with everything committed).
std::map<std::string, Job> jobs_after_restart(AppState& st, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    exec(st, "VACUUM INTO '" + (dir / "assistant.sqlite3").string() + "'");
    std::map<std::string, Job> out;
    auto next = open_app_state(dir, dir / "photos", make_cups_backend());
    EXPECT_TRUE(next.has_value()) << (next ? "" : next.error());
    if (!next) return out;
    for (const Job& j : (*(*next)->state.lock())->jobs) out.emplace(j.id, j);
    return out;
}

}  // namespace

// A stop's drained clicks may free a printer (here "Lepas" on the second one,
// which ends the overflow, so the main printer's accepted sheet no longer
// holds it). A sheet handed over now would be cut off by the exit and read
// unknownAfterSend at the next start, though the print system never got it:
// once the stop has begun nothing is handed over, splits included, and the
// jobs wait for the next start.
TEST_F(PrintScheduler, OnceAStopHasBegunNothingIsHandedOverAndTheJobsWaitForTheNextStart) {
    struct Case {
        const char* name;
        std::function<void()> before_stop;  // the queue as the stop finds it
        std::function<void()> at_stop;      // what the drained clicks change
        std::vector<std::string> waiting;   // the jobs that must still wait
    } cases[] = {
        {"a printer freed by a release",
         [&] {
             set_roles({binding(Role::Main, "A"), binding(Role::Second, "B")});
             for (auto [id, role, queue] : {std::tuple{"on-main", Role::Main, "A"}, {"on-second", Role::Second, "B"}}) {
                 Job j = make_job(id, JobState::SpoolerAccepted, 1000);
                 j.role = role;
                 j.device_name = queue;
                 j.spooler_ticket = std::string("7-") + id;
                 add_job(j);
             }
             add_job(queued("next", JobTarget::Auto, 1, 2000));
             tick();
             ASSERT_TRUE(started.empty());
             ASSERT_EQ(memory_job("next")->route_note, "Kedua printer sedang memproses cetakan");
         },
         [&] { set_roles({binding(Role::Main, "A")}); },
         {"next"}},
        {"three copies over two idle printers",
         [&] {
             set_roles({binding(Role::Main, "A"), binding(Role::Second, "B")});
             add_job(queued("copies", JobTarget::Auto, 3));
         },
         [] {},
         {"copies"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (n > 0) {
            // A fresh state for each case.
            started.clear();
            state.reset();
            std::filesystem::remove_all(tmp / "data");
            SetUp();
        }
        c.before_stop();
        std::map<std::string, Job> before;
        for (const Job& j : memory_jobs()) before.emplace(j.id, j);
        state->stopping.store(true);
        c.at_stop();
        tick();
        EXPECT_TRUE(started.empty()) << "a hand-over started after the stop began";
        const auto next = jobs_after_restart(*state, tmp / ("next-" + std::to_string(n++)));
        EXPECT_EQ(next.size(), before.size()) << "a split was stored during the stop";
        for (const std::string& id : c.waiting) {
            ASSERT_TRUE(next.contains(id)) << id;
            EXPECT_TRUE(is_pending_job(next.at(id))) << id << " reads " << to_text(next.at(id).state);
            EXPECT_EQ(next.at(id).copies, before.at(id).copies) << id;
        }
    }
}

// The stop's flag is read where the hand-over is stored, under the database
// lock the exit takes and keeps: a stop that begins while a tick is already
// placing a sheet still keeps it from being handed over.
TEST_F(PrintScheduler, AStopThatBeginsWhileATickStoresItsHandOverKeepsTheSheetWaiting) {
    set_roles({binding(Role::Main, "A")});
    add_job(queued("j", JobTarget::Main));
    std::future<void> ticked;
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db);
        ticked = std::async(std::launch::async, [&] { tick(); });
        // The tick routes in memory, then waits here to store the hand-over.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state->stopping.store(true);
    }
    ticked.get();
    EXPECT_TRUE(started.empty()) << "a hand-over started after the stop began";
    EXPECT_EQ(memory_job("j")->state, JobState::Queued) << "the job waits as it did";
    EXPECT_EQ(stored_job(*state, "j").state, JobState::Queued);
}
