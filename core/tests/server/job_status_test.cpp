// The copy-group fold that tablets see when a job's copies were split over
// both printers, on real stored rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "print/cups_backend.h"
#include "server/job_status.h"
#include "state/app_state.h"
#include "state/job_rows.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// One stored part of a group. A true ticket gives the row a spooler ticket, and finished becomes
// its finished_at_ms.
struct Row {
    JobState state;
    std::int32_t copies = 1;
    bool ticket = false;
    std::optional<std::int64_t> finished;
};

// Expected error text when a group's parts cannot be reconciled, as in the "one part missing" and
// "copies do not add up" cases below.
const std::string kIncomplete = "Catatan salinan tidak lengkap. Periksa keluaran kedua printer sebelum mencetak ulang.";
const std::string kNotHandedOver = "Salinan belum berhasil diserahkan ke printer. Periksa antrean Assistant.";

class CopyGroup : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets fresh state under its own temp dir, so rows from one test never join
        // another test's group.
        auto st = open_app_state(tmp_ / "data", tmp_ / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        state_ = std::move(*st);
    }

    // Stores the rows of one group (ids p0, p1, ...) and folds the first.
    std::expected<Job, ApiError> fold(const std::string& group, const std::vector<Row>& rows, std::int32_t total) {
        std::vector<Job> jobs;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Ids run group-p0, group-p1 and so on. Every row gets the same copy_total and the
            // note "stored note", which the fold replaces with progress text unless the group is
            // inconsistent.
            Job j = make_job(group + "-p" + std::to_string(i), rows[i].state);
            j.copy_group_id = group;
            j.copies = rows[i].copies;
            j.copy_index = static_cast<std::int32_t>(i);
            j.copy_total = total;
            j.route_note = "stored note";
            j.finished_at_ms = rows[i].finished;
            // Marks the part as handed to the spooler. In the cases, a failed part with a ticket
            // folds to UnknownAfterSend instead of Failed.
            if (rows[i].ticket) j.spooler_ticket = "17";
            insert_job_row(*state_, j);
            jobs.push_back(j);
        }
        // Only the first row is passed in; the other parts are found through the store by group
        // id.
        return summarize_copy_group(*state_, jobs.front());
    }

    TempDir tmp_;
    std::unique_ptr<AppState> state_;
};

std::string progress(int done, int total) {
    return std::to_string(done) + " dari " + std::to_string(total) + " salinan selesai di spooler";
}

}  // namespace

// A job with no copy_group_id is returned unchanged, field for field.
TEST_F(CopyGroup, JobWithoutGroupIsAnsweredAsStored) {
    Job j = make_job("solo", JobState::Queued);
    j.copies = 3;
    j.file_path = "/x.jpg";
    auto out = summarize_copy_group(*state_, j);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, j);
}

TEST_F(CopyGroup, FoldRules) {
    using S = JobState;
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::int32_t total;
        JobState state;
        std::optional<std::string> error;
        std::optional<std::string> note;
        std::optional<std::int64_t> finished;
    };
    const std::string partly =
        "1 dari 2 salinan selesai di spooler; salinan lain belum terkonfirmasi. Periksa keluaran kedua printer "
        "sebelum mencetak ulang.";
    // For example, in "uneven split completed" the shares are 2 + 1 = 3, matching the total of 3.
    // Both parts are done, so the state is Completed with progress(3, 3), and finished is the
    // later time, 9. In "copies do not add up" the shares are 1 + 2 = 3, not 2, so the state is
    // UnknownAfterSend with kIncomplete, and the stored note is kept.
    const Case cases[] = {
        {"both completed", {{S::Completed, 1, true, 1000}, {S::Completed, 1, true, 2000}}, 2, S::Completed,
         std::nullopt, progress(2, 2), 2000},
        {"completed and queued", {{S::Completed, 1, true, 1000}, {S::Queued}}, 2, S::SpoolerAccepted, std::nullopt,
         progress(1, 2), std::nullopt},
        {"both queued", {{S::Queued}, {S::Queued}}, 2, S::Queued, std::nullopt, progress(0, 2), std::nullopt},
        {"waiting first", {{S::WaitingPrinter}, {S::Queued}}, 2, S::WaitingPrinter, std::nullopt, progress(0, 2),
         std::nullopt},
        {"completed and failed", {{S::Completed, 1, true, 1000}, {S::Failed, 1, false, 1500}}, 2, S::UnknownAfterSend,
         partly, progress(1, 2), 1500},
        {"both failed", {{S::Failed}, {S::Failed}}, 2, S::Failed, kNotHandedOver, progress(0, 2), std::nullopt},
        {"failed and canceled", {{S::Failed}, {S::Canceled}}, 2, S::Failed, kNotHandedOver, progress(0, 2),
         std::nullopt},
        {"both canceled", {{S::Canceled}, {S::Canceled}}, 2, S::Canceled, std::nullopt, progress(0, 2), std::nullopt},
        {"failed with a ticket and canceled", {{S::Failed, 1, true}, {S::Canceled}}, 2, S::UnknownAfterSend,
         "0 dari 2 salinan selesai di spooler; salinan lain belum terkonfirmasi. Periksa keluaran kedua printer "
         "sebelum mencetak ulang.",
         progress(0, 2), std::nullopt},
        {"one part missing", {{S::Completed, 1, true, 1000}}, 2, S::UnknownAfterSend, kIncomplete, "stored note",
         1000},
        {"copies do not add up", {{S::Completed, 1}, {S::Completed, 2}}, 2, S::UnknownAfterSend, kIncomplete,
         "stored note", std::nullopt},
        {"uneven split completed", {{S::Completed, 2, true, 5}, {S::Completed, 1, true, 9}}, 3, S::Completed,
         std::nullopt, progress(3, 3), 9},
    };
    // All cases share one state_, so each gets its own group id (g0, g1, ...) to keep earlier rows
    // out of its fold.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = fold("g" + std::to_string(n++), c.rows, c.total);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->state, c.state);
        EXPECT_EQ(out->error, c.error);
        EXPECT_EQ(out->route_note, c.note);
        EXPECT_EQ(out->finished_at_ms, c.finished);
        EXPECT_EQ(out->copies, c.total);  // what the tablet asked for, not this part's share
        EXPECT_EQ(out->copy_index, 0);
        // The folded answer carries the first part's id, since the first row is the one passed in.
        EXPECT_EQ(out->id, "g" + std::to_string(n - 1) + "-p0");
    }
}

TEST_F(CopyGroup, UnreadableGroupRowOrPoisonedLockIsInternal) {
    Job j = make_job("a", JobState::Queued);
    j.copy_group_id = "bad";
    j.copy_total = 2;
    insert_job_row(*state_, j);
    // The row is written with raw SQL, bypassing insert_job_row, so its json holds only
    // copyGroupId. Reading the group then fails with a 500 INTERNAL error naming a missing field.
    exec(*state_,
         "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) "
         "VALUES('b','dev','cb','{\"copyGroupId\":\"bad\"}','',0)");
    auto out = summarize_copy_group(*state_, j);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status, 500);
    EXPECT_EQ(out.error().code, "INTERNAL");
    EXPECT_THAT(out.error().message, ::testing::HasSubstr("missing field"));

    // After the lock is poisoned, the same fold fails again, now with the lock message instead of
    // the row error.
    state_->db.poison();
    auto poisoned = summarize_copy_group(*state_, j);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().message, "database lock poisoned");
}
