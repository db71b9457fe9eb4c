// Job intake on a real database and real files: one job per tablet and
// clientJobId, the photo filed in the same transaction, nothing left behind
// when filing fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "print/cups_backend.h"
#include "base/files.h"
#include "state/app_state.h"
#include "state/intake.h"
#include "state/job_rows.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace kestrova::testing;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh app state in its own temp dir, with data and photos folders and a CUPS
// backend. The fatal assert in SetUp stops the test before its body, so test bodies can rely on
// state_ being set.
class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = open_app_state(tmp_ / "data", tmp_ / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        state_ = std::move(*st);
    }
    // Writes the content under data_dir/incoming and returns that path, for use as the staged
    // source that insert_job moves from.
    fs::path staged(const std::string& name, const std::string& content) {
        auto p = state_->data_dir / "incoming" / name;
        write_text(p, content);
        return p;
    }
    // The table name is pasted into the SQL text, so a caller can append a WHERE clause, as the
    // failed-filing test does for meta.
    std::string count(const std::string& table) { return query_text(*state_, "SELECT count(*) FROM " + table); }

    // Members are destroyed in reverse declaration order, so state_ goes before tmp_.
    TempDir tmp_;
    std::unique_ptr<AppState> state_;
};

}  // namespace

TEST_F(Intake, NewJobIsStoredWithItsEntryAndFileThenRepeatsGiveItBack) {
    const auto src = staged("a.part", "photo-1");
    const auto dst = state_->photo_root / "Tanpa Event" / "p1.jpg";
    // Both revisions are read before the first insert, so the later checks show exactly one bump
    // per created job and none for the duplicate.
    const auto gallery = state_->gallery_rev.load(), reports = state_->reports_rev.load();

    auto first = insert_job(*state_, "dev-1", make_job("j1", JobState::Queued), src, dst);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->kind, IntakeResult::Kind::created);
    EXPECT_EQ(first->job.file_path, dst.string());
    // The source is gone and the destination holds its bytes: the staged file is moved, not
    // copied.
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(dst).value_or(""), "photo-1");
    // make_job("j1") yields clientJobId "client-j1", and the stored row keys on that id together
    // with the device.
    EXPECT_EQ(query_text(*state_, "SELECT device_id || '|' || client_job_id || '|' || file_path FROM jobs"),
              "dev-1|client-j1|" + dst.string());
    // The tablet's name as the job came in, kept apart from deviceName.
    EXPECT_EQ(first->job.sender_name, "Booth A");
    EXPECT_EQ(query_text(*state_, "SELECT sender_name FROM jobs"), "Booth A");
    // The report entry is keyed by job id and starts as pending in the current report session.
    EXPECT_EQ(query_text(*state_, "SELECT session_id || '|' || status FROM report_entries WHERE id='j1'"),
              state_->report_session_id + "|pending");
    EXPECT_EQ(state_->gallery_rev.load(), gallery + 1);
    EXPECT_EQ(state_->reports_rev.load(), reports + 1);

    // The same device sends the job again: the stored one comes back, the new
    // staging file goes, nothing else changes.
    const auto again = staged("b.part", "photo-1 again");
    // The job id differs but the clientJobId matches j1's, so the duplicate check goes by device
    // and clientJobId, not by job id.
    Job second_job = make_job("j2", JobState::Queued);
    second_job.client_job_id = "client-j1";
    auto repeat = insert_job(*state_, "dev-1", second_job, again, state_->photo_root / "Tanpa Event" / "p2.jpg");
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(repeat->kind, IntakeResult::Kind::duplicate);
    EXPECT_EQ(repeat->job.id, "j1");
    EXPECT_EQ(repeat->job.file_path, dst.string());
    EXPECT_FALSE(fs::exists(again));
    // On a duplicate the new destination is never written, so only the first photo exists.
    EXPECT_FALSE(fs::exists(state_->photo_root / "Tanpa Event" / "p2.jpg"));
    EXPECT_EQ(count("jobs"), "1");
    EXPECT_EQ(count("report_entries"), "1");
    EXPECT_EQ(state_->gallery_rev.load(), gallery + 1);

    // Another device, or an id that differs by a trailing blank, is another job.
    auto other = insert_job(*state_, "dev-2", second_job, staged("c.part", "x"), state_->photo_root / "c.jpg");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, IntakeResult::Kind::created);
    Job blank = make_job("j3", JobState::Queued);
    // Ids are compared exactly; "client-j1 " is not trimmed to match the stored "client-j1".
    blank.client_job_id = "client-j1 ";
    auto spaced = insert_job(*state_, "dev-1", blank, staged("d.part", "x"), state_->photo_root / "d.jpg");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->kind, IntakeResult::Kind::created);
    // j1, the dev-2 job and the blank-suffixed job; the duplicate added no row.
    EXPECT_EQ(count("jobs"), "3");
}

TEST_F(Intake, PhotoAlreadyInPlaceIsNeitherMovedNorDeleted) {
    const auto photo = state_->photo_root / "E" / "r.jpg";
    write_text(photo, "kept");
    // Source and destination are the same path, so filing must leave the file where it is rather
    // than move it onto itself.
    auto reprint = insert_job(*state_, "dev-1", make_job("r1", JobState::Queued), photo, photo);
    ASSERT_TRUE(reprint) << reprint.error();
    EXPECT_EQ(reprint->kind, IntakeResult::Kind::created);
    Job again = make_job("r2", JobState::Queued);
    again.client_job_id = "client-r1";
    auto repeat = insert_job(*state_, "dev-1", again, photo, photo);
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->kind, IntakeResult::Kind::duplicate);
    // Neither the created call nor the duplicate call deleted or rewrote the photo, although the
    // duplicate path removes its staging file in the other test.
    EXPECT_EQ(read_file(photo).value_or(""), "kept");
}

TEST_F(Intake, FailedFilingLeavesNothingStoredAndTheSourceInPlace) {
    const auto src = staged("a.part", "photo");
    // A plain file named blocker makes blocker/p.jpg impossible to create, which forces the move
    // to fail inside the transaction.
    write_text(state_->photo_root / "blocker", "a file where a folder should be");
    const auto gallery = state_->gallery_rev.load();
    auto r = insert_job(*state_, "dev-1", make_job("j1", JobState::Queued), src, state_->photo_root / "blocker" / "p.jpg");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Gagal menyimpan file final: "));
    // The staged source survives the failed move, so the same upload can be filed again.
    EXPECT_TRUE(fs::exists(src));
    EXPECT_EQ(count("jobs"), "0");
    EXPECT_EQ(count("report_entries"), "0");
    EXPECT_EQ(count("meta WHERE key LIKE 'upload_move%'"), "0") << "the record of the move stays";
    // A failed intake bumps no revision, just as it stores no rows.
    EXPECT_EQ(state_->gallery_rev.load(), gallery);

    // With the database lock poisoned, the insert fails with the lock error and leaves the source
    // untouched.
    state_->db.poison();
    auto poisoned = insert_job(*state_, "dev-1", make_job("j2", JobState::Queued), src, state_->photo_root / "p.jpg");
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "database lock poisoned");
    EXPECT_TRUE(fs::exists(src));
}

TEST_F(Intake, NewestJobGoesFirstAndLiveEventMatchesExactly) {
    std::vector<Job> jobs{make_job("old", JobState::Queued), make_job("older", JobState::Queued)};
    // push_job_front puts the new job at index 0 and keeps the others in their order, so "old" is
    // now second.
    push_job_front(jobs, make_job("new", JobState::Queued));
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].id, "new");
    EXPECT_EQ(jobs[1].id, "old");

    // With no live status, nothing matches, not even "no event".
    EXPECT_FALSE(is_live_event(*state_, std::nullopt));
    {
        auto mem = state_->state.lock();
        (*mem)->live = LiveStatus{};
    }
    EXPECT_TRUE(is_live_event(*state_, std::nullopt));  // both without an event
    // An empty string counts as an event id and does not match "no event".
    EXPECT_FALSE(is_live_event(*state_, std::string("")));
    {
        auto mem = state_->state.lock();
        (*mem)->live->event_id = "Ev";
    }
    EXPECT_TRUE(is_live_event(*state_, std::string("Ev")));
    // Event ids match case-sensitively.
    EXPECT_FALSE(is_live_event(*state_, std::string("ev")));
    // A poisoned state lock makes the check answer false instead of failing.
    state_->state.poison();
    EXPECT_FALSE(is_live_event(*state_, std::string("Ev")));
}
