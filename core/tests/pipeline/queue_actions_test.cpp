// The console's queue actions: clearing finished jobs on a long queue, cancelling a waiting job.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "pipeline/print_road_fixture.h"
#include "pipeline/queue_actions.h"
#include "pipeline/routing.h"
#include "support/make_job.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

class QueueActions : public PrintRoadTest {
protected:
    // `finished` finished rows (every terminal state in turn) among the
    // waiting and printing ones, stored in one go and held in memory; one
    // finished row hidden before, and one row that is not a job.
    void store_queue(int finished) {
        const JobState ends[] = {JobState::Completed, JobState::Failed, JobState::Rejected,
                                 JobState::UnknownAfterSend, JobState::Canceled};
        const JobState open[] = {JobState::Queued, JobState::WaitingPrinter, JobState::Spooling,
                                 JobState::SpoolerAccepted};
        exec(*state, "BEGIN");
        auto mem_jobs = memory_jobs();
        for (int i = 0; i < finished; ++i) {
            Job j = make_job("done-" + std::to_string(i), ends[i % 5]);
            insert_job_row(*state, j);
            mem_jobs.push_back(j);
            // Now and then a job still on its way sits between the finished ones.
            if (i % 1000 == 500) {
                Job o = make_job("open-" + std::to_string(i), open[(i / 1000) % 4]);
                insert_job_row(*state, o);
                mem_jobs.push_back(o);
                open_ids.insert(o.id);
            }
        }
        insert_job_row(*state, make_job("hidden-before", JobState::Completed));
        exec(*state, "UPDATE jobs SET queue_hidden=1 WHERE id='hidden-before'");
        exec(*state,
             "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) "
             "VALUES('not-a-job','dev','c-x','{\"id\":\"not-a-job\",\"state\":\"completed\"}','',1)");
        exec(*state, "COMMIT");
        (*state->state.lock())->jobs.edit() = mem_jobs;
    }
    std::string hidden_count() { return query_text(*state, "SELECT COUNT(*) FROM jobs WHERE queue_hidden=1"); }
    std::set<std::string> memory_ids() {
        std::set<std::string> ids;
        for (const auto& j : memory_jobs()) ids.insert(j.id);
        return ids;
    }

    std::set<std::string> open_ids;
};

int count_commit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;
}

}  // namespace

TEST_F(QueueActions, ClearingFiveThousandFinishedJobsIsOneTransaction) {
    store_queue(5000);
    ASSERT_EQ(open_ids.size(), 5u);
    ASSERT_EQ(memory_jobs().size(), 5005u);

    // A row that cannot be hidden halfway through: nothing is hidden, in the
    // store or in memory.
    exec(*state,
         "CREATE TEMP TRIGGER no_hide BEFORE UPDATE OF queue_hidden ON jobs WHEN OLD.id='done-2500' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto failed = clear_finished(*state);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("disk full"), std::string::npos) << failed.error();
    EXPECT_EQ(hidden_count(), "1") << "only the row hidden before";
    EXPECT_EQ(memory_jobs().size(), 5005u);
    exec(*state, "DROP TRIGGER no_hide");

    // Then in one go: every finished row, in a single commit; the jobs on
    // their way stay on the queue and in memory, the unreadable row too.
    int commits = 0;
    sqlite3* handle = (***state->db.lock()).handle();
    sqlite3_commit_hook(handle, count_commit, &commits);
    auto cleared = clear_finished(*state);
    sqlite3_commit_hook(handle, nullptr, nullptr);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(hidden_count(), "5001");
    EXPECT_EQ(query_text(*state, "SELECT group_concat(id) FROM (SELECT id FROM jobs WHERE queue_hidden=0 ORDER BY id)"),
              "not-a-job,open-1500,open-2500,open-3500,open-4500,open-500");
    EXPECT_EQ(memory_ids(), open_ids);
}

// A job cancelled while it waited says no more that it waits or that it
// prints once it can, in memory (the console) as in its row (the tablets);
// a note that stays true of it (a reprint's origin) is kept.
TEST_F(QueueActions, ACancelledJobNoLongerSaysItWaitsOrWillPrint) {
    struct Case {
        const char* id;
        JobState state;
        std::optional<std::string> note;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"cups-silent", JobState::WaitingPrinter, spooler_silent_note(Role::Main), std::nullopt},
        {"refusing", JobState::WaitingPrinter, refusing_jobs_note(Role::Main, "Photo"), std::nullopt},
        {"busy", JobState::WaitingPrinter, "Printer utama sedang memproses cetakan", std::nullopt},
        {"reprint", JobState::Queued, "Cetak ulang dari galeri", "Cetak ulang dari galeri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Job j = make_job(c.id, c.state);
        j.route_note = c.note;
        add_job(j);
        ASSERT_TRUE(cancel_job(*state, c.id));
        EXPECT_EQ(memory_job(c.id)->state, JobState::Canceled);
        EXPECT_EQ(memory_job(c.id)->route_note, c.after);
        EXPECT_EQ(stored_job(*state, c.id).route_note, c.after);
        EXPECT_EQ(query_text(*state, std::string("SELECT status FROM report_entries WHERE id='") + c.id + "'"),
                  "canceled");
    }
}
