/*
 * Checks the recovery done when a state opens over a data folder whose previous run stopped. The
 * Restart fixture keeps the first state and its report session, store writes jobs and report
 * entries as that run would, and restart drops it and opens the same folders again. A hand-over
 * cut off mid-spool is kept as stored and listed for CUPS to settle, while loose files in incoming
 * are removed. Jobs carrying the exact Windows absence note are repaired once, guarded by a meta
 * marker.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "print/cups_backend.h"
#include "base/time.h"
#include "job_rows.h"
#include "state/app_state.h"
#include "state/recovery.h"
#include "reports/report_store.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::exec;
using kestrova::testing::insert_job_row;
using kestrova::testing::make_job;
using kestrova::testing::query_text;
using kestrova::testing::stored_job;
using kestrova::testing::TempDir;
using kestrova::testing::write_text;
namespace fs = std::filesystem;

namespace {

// A data folder whose previous run stored some jobs and then stopped.
class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = open_app_state(tmp_ / "data", tmp_ / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        first_ = std::move(*st);
        // The session id is kept so report entries land in the first run's session, not in the one
        // a restart opens.
        first_session_ = first_->report_session_id;
    }

    // Stores the job and its entry as the previous run would have.
    void store(const Job& j) {
        insert_job_row(*first_, j);
        auto db = first_->db.lock();
        auto r = upsert_report_entry(***db, first_session_, j);
        ASSERT_TRUE(r) << r.error();
    }
    std::string row_json(AppState& st, const std::string& id) {
        return query_text(st, "SELECT json FROM jobs WHERE id='" + id + "'");
    }
    // first_ is released before reopening, because a data folder admits only one open state at a
    // time.
    std::expected<std::unique_ptr<AppState>, std::string> restart() {
        first_.reset();
        return open_app_state(tmp_ / "data", tmp_ / "photos", make_cups_backend());
    }

    TempDir tmp_;
    std::unique_ptr<AppState> first_;
    std::string first_session_;
};

}  // namespace

// A hand-over cut off by the stop is not decided at start: the job stays
// `spooling`, listed for CUPS's account of its job, and nothing else moves.
TEST_F(Restart, CutOffHandOverStaysInTheHandOverUntilCupsSettlesIt) {
    Job cut = make_job("cut", JobState::Spooling);
    cut.spooler_ticket = "41";
    store(cut);
    store(make_job("accepted", JobState::SpoolerAccepted));
    store(make_job("rendering", JobState::Rendering));
    // The stored JSON is captured before the restart so the start-up can be shown to leave each
    // row exactly as it was.
    const std::string cut_json = row_json(*first_, "cut");
    const std::string accepted_json = row_json(*first_, "accepted");
    const std::string rendering_json = row_json(*first_, "rendering");
    write_text(tmp_ / "data/incoming/upload-1.part", "half an upload");
    write_text(tmp_ / "data/incoming/keep/inner.bin", "in a sub-folder");

    auto st = restart();
    ASSERT_TRUE(st) << st.error();
    AppState& s = **st;

    EXPECT_EQ(row_json(s, "cut"), cut_json);
    // The report entry of the cut hand-over also stays pending rather than being decided.
    EXPECT_EQ(query_text(s, "SELECT status FROM report_entries WHERE id='cut'"), "pending");
    EXPECT_EQ(row_json(s, "accepted"), accepted_json);
    EXPECT_EQ(row_json(s, "rendering"), rendering_json);
    {
        auto lanes = s.lanes.lock();
        EXPECT_EQ((*lanes)->interrupted_handovers.size(), 1u);
        EXPECT_TRUE((*lanes)->interrupted_handovers.contains("cut"));
    }
    {
        auto mem = s.state.lock();
        auto it = std::ranges::find((*mem)->jobs, std::string("cut"), &Job::id);
        ASSERT_NE(it, (*mem)->jobs.end());
        EXPECT_EQ(it->state, JobState::Spooling);
        EXPECT_EQ(it->spooler_ticket, "41");
    }
    // Loose files directly in incoming are removed at start, while sub-folders and their contents
    // stay.
    EXPECT_FALSE(fs::exists(tmp_ / "data/incoming/upload-1.part"));
    EXPECT_TRUE(fs::exists(tmp_ / "data/incoming/keep/inner.bin")) << "sub-folders stay";
}

// printed carries the exact note, and other carries it plus a trailing space. Only the exact match
// is repaired, so other's row and its unknown entry must stay as they were.
TEST_F(Restart, WindowsAbsenceRepairRunsOnce) {
    Job printed = make_job("printed", JobState::UnknownAfterSend);
    printed.error = std::string(kWindowsAbsenceNote);
    printed.finished_at_ms = 1'700'000'100'000;
    store(printed);
    Job other = make_job("other", JobState::UnknownAfterSend);
    other.error = std::string(kWindowsAbsenceNote) + " ";
    store(other);
    std::string other_json = row_json(*first_, "other");
    // The marker of the first start is taken away so the repair meets these rows.
    exec(*first_, "DELETE FROM meta WHERE key='reconciled_windows_absence_v1'");

    auto st = restart();
    ASSERT_TRUE(st) << st.error();
    AppState& s = **st;
    Job j = stored_job(s, "printed");
    // The repair completes the job and clears its error but keeps its finished time, and marks its
    // entry completed.
    EXPECT_EQ(j.state, JobState::Completed);
    EXPECT_EQ(j.error, std::nullopt);
    EXPECT_EQ(j.finished_at_ms, printed.finished_at_ms);
    EXPECT_EQ(query_text(s, "SELECT status FROM report_entries WHERE id='printed'"), "completed");
    EXPECT_EQ(row_json(s, "other"), other_json);
    EXPECT_EQ(query_text(s, "SELECT status FROM report_entries WHERE id='other'"), "unknown");
    EXPECT_EQ(query_text(s, "SELECT value FROM meta WHERE key='reconciled_windows_absence_v1'"), "1");
    // The one repaired row raises the reports revision to 1 and sets the marker to "1".
    EXPECT_EQ(s.reports_rev.load(), 1u);

    // A later row with the same note is left alone: the repair already ran.
    Job late = make_job("late", JobState::UnknownAfterSend);
    late.error = std::string(kWindowsAbsenceNote);
    insert_job_row(s, late);
    // On the next start the marker is present, so the late row with the same note stays
    // UnknownAfterSend and the revision stays 0.
    st->reset();
    auto again = open_app_state(tmp_ / "data", tmp_ / "photos", make_cups_backend());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(stored_job(**again, "late").state, JobState::UnknownAfterSend);
    EXPECT_EQ((*again)->reports_rev.load(), 0u);
}

TEST(WindowsAbsenceRepair, ADatabaseWithNothingToRepairStillGetsTheMarker) {
    TempDir tmp;
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    // With nothing to repair, the marker is still written, as "0", and the revision is not raised.
    EXPECT_EQ(query_text(**st, "SELECT value FROM meta WHERE key='reconciled_windows_absence_v1'"), "0");
    EXPECT_EQ((*st)->reports_rev.load(), 0u);
    // The largest 64-bit value comes out as all 20 digits.
    EXPECT_EQ(u64_to_text(18446744073709551615ull), "18446744073709551615");
}
