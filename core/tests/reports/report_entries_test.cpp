// Each job's report entry, the counts of a day, and today's cached counts.

#include <gtest/gtest.h>

#include "base/time.h"
#include "report_db.h"
#include "reports/report_store.h"
#include "reports/today.h"
#include "support/make_job.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::make_job;
using kestrova::testing::ReportDb;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;

namespace {

// Milliseconds since the epoch, named for their UTC instant; 2330Z is 12,600,000 ms (3.5 h) after
// 2000Z and 0010Z is 2,400,000 ms (40 min) after 2330Z, so the last two straddle UTC midnight.
constexpr std::int64_t k2026_12_14_2000Z = 1797278400000;  // 20:00 UTC
constexpr std::int64_t k2026_12_14_2330Z = 1797291000000;
constexpr std::int64_t k2026_12_15_0010Z = 1797293400000;

// Each test gets its own database in a fresh temporary folder and an empty today cache; tmp_ is
// declared before book_, so the folder is created before the database opens and is destroyed after
// it closes.
class ReportEntries : public ::testing::Test {
protected:
    // ReportDb has already opened this run's session; a second, interrupted session with id 'old'
    // is added so a test can store entries as an earlier run would have.
    void SetUp() override {
        book_ = std::make_unique<ReportDb>(tmp_ / "data");
        book_->exec("INSERT INTO report_sessions(id,started_at_ms,last_seen_ms,status,day) "
                    "VALUES('old',1,1,'interrupted','2026-12-13')");
    }

    // The lock lives only for this call, so no lock is held when the test next calls exec or one,
    // which take it themselves.
    std::expected<void, std::string> upsert(const std::string& session, const Job& j) {
        auto db = book_->db.lock();
        return upsert_report_entry(***db, session, j);
    }
    // Goes through ReportDb::one, so a missing entry reads as "" and a NULL column as "NULL".
    std::string entry(const std::string& id, const std::string& column) {
        return book_->one("SELECT " + column + " FROM report_entries WHERE id='" + id + "'");
    }
    // Counts one day straight from report_entries, bypassing the cache; a failure marks the test
    // failed and returns default counts.
    TodayCounts counts(const std::string& day) {
        auto db = book_->db.lock();
        auto c = day_report_counts(***db, day);
        EXPECT_TRUE(c) << c.error();
        return c.value_or(TodayCounts{});
    }
    // Hands over the revision as it stands now; the cache compares it, and the current local day,
    // with what it last computed for.
    void refresh_today() { refresh_today_counts(today_, book_->db, book_->reports_rev.load()); }

    TempDir tmp_;
    std::unique_ptr<ReportDb> book_;
    Guarded<TodayCache> today_{"today counts poisoned"};
};

}  // namespace

// Only a Canceled job whose route_note equals kAutoPrintOffNote exactly is "stored"; a trailing
// space, the note carried in error instead, or the note on a Queued job all leave the state's
// usual status.
TEST(ReportEntryStatus, FollowsTheJobState) {
    struct Case {
        JobState state;
        std::optional<std::string> route_note;
        std::optional<std::string> error;
        std::string_view status;
    };
    const std::string note(kAutoPrintOffNote);
    const Case cases[] = {
        {JobState::Receiving, {}, {}, "pending"},
        {JobState::Queued, {}, {}, "pending"},
        {JobState::Rendering, {}, {}, "pending"},
        {JobState::Spooling, {}, {}, "pending"},
        {JobState::WaitingPrinter, {}, {}, "pending"},
        {JobState::SpoolerAccepted, {}, {}, "spooled"},
        {JobState::Completed, {}, {}, "completed"},
        {JobState::Rejected, {}, {}, "failed"},
        {JobState::Failed, {}, {}, "failed"},
        {JobState::UnknownAfterSend, {}, {}, "unknown"},
        {JobState::Canceled, {}, {}, "canceled"},
        {JobState::Canceled, note, {}, "stored"},
        {JobState::Canceled, note + " ", {}, "canceled"},
        {JobState::Canceled, {}, note, "canceled"},
        {JobState::Queued, note, {}, "pending"},
    };
    // Each case starts from a fresh make_job, so a note or error from the previous case cannot
    // carry over.
    for (const auto& c : cases) {
        Job j = make_job("j", c.state);
        j.route_note = c.route_note;
        j.error = c.error;
        EXPECT_EQ(report_entry_status(j), c.status) << to_text(c.state) << " note=" << c.route_note.value_or("-");
    }
}

// The cases show the entry moves to the current session only when it is new, or when it was
// pending and the job is now Spooling; a canceled or failed end, or an entry already spooled or
// final, stays with 'old'.
TEST_F(ReportEntries, SessionMovesOnlyWhenAPendingJobIsHandedOver) {
    struct Case {
        const char* name;
        std::optional<JobState> before;  // stored by the old session; none: no entry yet
        JobState now;
        const char* session;  // "old" or "current"
    };
    const Case cases[] = {
        {"a new entry belongs to the current session", {}, JobState::Queued, "current"},
        {"a new entry that is already spooling", {}, JobState::Spooling, "current"},
        {"received earlier, handed over now", JobState::Queued, JobState::Spooling, "current"},
        {"waited for a printer, handed over now", JobState::WaitingPrinter, JobState::Spooling, "current"},
        {"received earlier, canceled now", JobState::Queued, JobState::Canceled, "old"},
        {"received earlier, failed now", JobState::Queued, JobState::Failed, "old"},
        {"sent earlier, finished now", JobState::SpoolerAccepted, JobState::Completed, "old"},
        {"sent earlier, handed over again", JobState::SpoolerAccepted, JobState::Spooling, "old"},
        {"final earlier", JobState::UnknownAfterSend, JobState::Spooling, "old"},
    };
    const std::string current = book_->session_id;
    for (const auto& c : cases) {
        // Emptied for each case, so the "new entry" cases really start with no row under id "j".
        book_->exec("DELETE FROM report_entries");
        if (c.before) {
            ASSERT_TRUE(upsert("old", make_job("j", *c.before)));
        }
        Job j = make_job("j", c.now);
        ASSERT_TRUE(upsert(current, j));
        // "current" in the table stands for this run's session id, resolved here.
        EXPECT_EQ(entry("j", "session_id"), std::string(c.session) == "old" ? "old" : current) << c.name;
        // The status follows the new job state whichever session keeps the entry.
        EXPECT_EQ(entry("j", "status"), report_entry_status(j)) << c.name;
    }
}

// UTC0 pins the local day; copies of zero or below are stored as 1, and the day comes from
// finished_at_ms when set, otherwise from the time given to make_job.
TEST_F(ReportEntries, CopiesRoleAndDayOfTheEntry) {
    ScopedTz tz("UTC0");
    struct Case {
        std::int32_t copies;
        Role role;
        std::optional<std::int64_t> finished;
        const char* want;  // copies|role|day
    };
    const Case cases[] = {
        {0, Role::Main, {}, "1|main|2026-12-14"},
        {-3, Role::Second, {}, "1|second|2026-12-14"},
        {1, Role::Main, {}, "1|main|2026-12-14"},
        {3, Role::Second, {}, "3|second|2026-12-14"},
        // Received before midnight, finished after it: counts for the new day.
        {2, Role::Main, k2026_12_15_0010Z, "2|main|2026-12-15"},
    };
    // A distinct id per case (j0, j1, ...) makes each upsert insert a new row instead of updating
    // the previous case's.
    int n = 0;
    for (const auto& c : cases) {
        Job j = make_job("j" + std::to_string(n++), c.finished ? JobState::Completed : JobState::Queued,
                         k2026_12_14_2330Z);
        j.copies = c.copies;
        j.role = c.role;
        j.finished_at_ms = c.finished;
        ASSERT_TRUE(upsert(book_->session_id, j));
        // SQLite's || joins the three columns, e.g. "2|main|2026-12-15" for the last case.
        EXPECT_EQ(entry(j.id, "copies||'|'||role||'|'||day"), c.want) << "copies " << c.copies;
    }
}

// Copies are summed, not rows: completed is a2+b3+c4 = 9 and stored is i8+k1 = 9; c has no role,
// so it counts only in completed; x's unknown status and y's other day count nowhere.
TEST_F(ReportEntries, DayCountsSumCopiesByStatusAndCompletedByRole) {
    book_->exec(
         "INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms,role) VALUES"
         "('a','old','completed',2,'2026-12-14',0,'main'),"
         "('b','old','completed',3,'2026-12-14',0,'second'),"
         "('c','old','completed',4,'2026-12-14',0,NULL),"  // written before roles were kept, or imported
         "('d','old','spooled',1,'2026-12-14',0,'main'),"
         "('e','old','failed',5,'2026-12-14',0,'second'),"
         "('f','old','canceled',1,'2026-12-14',0,'main'),"
         "('g','old','unknown',6,'2026-12-14',0,'main'),"
         "('h','old','pending',7,'2026-12-14',0,'second'),"
         "('i','old','stored',8,'2026-12-14',0,'main'),"
         "('k','old','stored',1,'2026-12-14',0,'second'),"
         "('x','old','mystery',9,'2026-12-14',0,'main'),"
         "('y','old','completed',9,'2026-12-13',0,'main')");
    TodayCounts want{.day = "2026-12-14",
                     .completed = 9,
                     .spooled = 1,
                     .failed = 5,
                     .canceled = 1,
                     .unknown = 6,
                     .pending = 7,
                     .stored = 9,
                     .main_completed = 2,
                     .second_completed = 3};
    EXPECT_EQ(counts("2026-12-14"), want);
    // A day without entries gives all-zero counts that still carry that day.
    EXPECT_EQ(counts("2030-01-01"), TodayCounts{.day = "2030-01-01"});
}

// The negative cases show a time before the epoch falls on the earlier day, not rounded toward
// zero.
TEST(LocalDay, FollowsTheTimeZoneInForce) {
    struct Case {
        const char* tz;
        std::int64_t ms;
        const char* day;
    };
    const Case cases[] = {
        {"UTC0", k2026_12_14_2000Z, "2026-12-14"},
        {"WIB-7", k2026_12_14_2000Z, "2026-12-15"},  // UTC+7: already past midnight
        {"EST5", k2026_12_15_0010Z, "2026-12-14"},   // UTC-5: still the evening before
        {"UTC0", 0, "1970-01-01"},
        {"UTC0", -1, "1969-12-31"},  // the millisecond before the epoch
        {"UTC0", -1000, "1969-12-31"},
    };
    // Each zone lives for one iteration only, so it is in force just for its own call.
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(local_day(c.ms), c.day) << c.tz << " " << c.ms;
    }
}

TEST_F(ReportEntries, TodayCacheRecomputesOnNewRevisionOrNewLocalDay) {
    // Copies the counts out under the cache's lock.
    auto cached = [&] { return (*today_.lock())->counts; };
    // POSIX TZ "AAA+12" is 12 hours behind UTC and "BBB-14" 14 ahead; the 26-hour gap changes the
    // local date whatever the current time.
    ScopedTz west("AAA+12");  // UTC-12
    // Moves the revision off its initial 0 before the first refresh.
    book_->reports_rev.fetch_add(1);
    refresh_today();
    std::string today = local_day(static_cast<std::int64_t>(now_ms()));
    ASSERT_EQ(cached(), TodayCounts{.day = today});

    // Stamped now, so the entry lands on today's local day as pending.
    Job j = make_job("j", JobState::Queued, static_cast<std::int64_t>(now_ms()));
    ASSERT_TRUE(upsert(book_->session_id, j));
    refresh_today();
    EXPECT_EQ(cached().pending, 0) << "entries changed without the revision moving: the cache stands";

    book_->reports_rev.fetch_add(1);
    refresh_today();
    // After the bump the single Queued job shows as pending 1, every other count zero.
    EXPECT_EQ(cached(), (TodayCounts{.day = today, .pending = 1}));

    // Same revision, but the local day moves on (26 hours further east).
    ScopedTz east("BBB-14");
    std::string later = local_day(static_cast<std::int64_t>(now_ms()));
    ASSERT_NE(later, today);
    refresh_today();
    // The entry was written for the western day, so the new day's counts are empty.
    EXPECT_EQ(cached(), TodayCounts{.day = later}) << "the entry belongs to the day it was written for";
}
