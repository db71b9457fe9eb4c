/*
 * Exercises open_app_state end to end on temporary folders. It covers folder creation, the
 * assistant id lasting across starts, WAL and foreign keys, the refusal of a second instance, and
 * error text for unusable data folders and corrupt files. It also covers how meta values are
 * parsed, the count of untidy photos, report sessions left by crashed runs, and today's counts
 * being ready at start. sql edits the database file through its own raw connection between starts,
 * while query_one reads through the state's locked connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "base/time.h"
#include "print/cups_backend.h"
#include "reports/report_session.h"
#include "reports/report_store.h"
#include "state/app_state.h"
#include "support/make_job.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::make_job;
using kestrova::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs a statement on a second, plain connection to the state's database file.
void sql(const fs::path& db, const std::string& text) {
    // Each call opens and closes its own connection. The error text is copied before sqlite3_free
    // releases it, and the handle is closed before the result is checked, so a failure still
    // closes it.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// A NULL first column comes back as the text "NULL", so callers can compare every result as a
// string.
std::string query_one(AppState& st, const std::string& text) {
    auto db = st.db.lock();
    auto s = (**db)->prepare(text);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    auto row = s->step();
    EXPECT_TRUE(row && *row);
    return s->is_null(0) ? "NULL" : s->text(0);
}

}  // namespace

// A fresh start creates the incoming, files and thumbs folders under the data folder and the
// nested photo root. It gives a lowercase version-4 UUID and an open report session, with WAL
// journaling and foreign keys on.
TEST(OpenAppState, FreshFolderGetsSubfoldersIdAndAnOpenSession) {
    TempDir tmp;
    auto st = open_app_state(tmp / "data", tmp / "home/Kestrova", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    for (auto sub : {"incoming", "files", "thumbs"}) EXPECT_TRUE(fs::is_directory(tmp / "data" / sub)) << sub;
    EXPECT_TRUE(fs::is_directory(tmp / "home/Kestrova"));
    EXPECT_EQ((*st)->photo_root, tmp / "home/Kestrova");

    std::string id = (*(*st)->state.lock())->assistant_id;
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(query_one(**st, "SELECT status FROM report_sessions WHERE id='" + (*st)->report_session_id + "'"), "open");
    EXPECT_EQ(query_one(**st, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_one(**st, "PRAGMA foreign_keys"), "1");

    // Dropping the first state lets a second open go ahead, and that open reads the id stored by
    // the first rather than making a new one.
    st->reset();
    auto again = open_app_state(tmp / "data", tmp / "home/Kestrova", make_cups_backend());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*(*again)->state.lock())->assistant_id, id) << "later starts read the same id";
}

// A file standing where the photo root should be makes its creation fail. Start-up still succeeds
// on data/files and writes one stderr line naming the path and the system's text.
TEST(OpenAppState, PhotoRootThatCannotBeCreatedFallsBackWithItsMessage) {
    TempDir tmp;
    kestrova::testing::write_text(tmp / "home/Kestrova", "a file, not a folder");
    ::testing::internal::CaptureStderr();
    auto st = open_app_state(tmp / "data", tmp / "home/Kestrova", make_cups_backend());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ((*st)->photo_root, tmp / "data/files");
    EXPECT_EQ(err, "folder foto " + (tmp / "home/Kestrova").string() +
                       " tidak dapat dibuat (Not a directory (os error 20)); memakai folder data aplikasi\n");
}

// The refused second open must leave the database untouched (one session row) and leave the first
// state able to update its session.
TEST(OpenAppState, SecondInstanceIsRefusedAndTheFirstKeepsRunning) {
    TempDir tmp;
    auto first = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(first) << first.error();
    auto second = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Kestrova Assistant sudah berjalan. Buka jendela yang sudah ada.");
    EXPECT_EQ(query_one(**first, "SELECT COUNT(*) FROM report_sessions"), "1") << "the second start wrote nothing";
    EXPECT_TRUE(touch_report_session((*first)->db, (*first)->report_session_id, false));
}

// The folder is named before the system's text, so the operator knows which
// one to fix.
TEST(OpenAppState, UnusableDataFolderStopsNamingTheFolderAndTheSystemText) {
    // The cases cover a data path that is a file, a path below that file, and a folder where
    // assistant.lock should go. Each error is the fixed prefix, then the path, then ": " and the
    // system's text.
    TempDir tmp;
    kestrova::testing::write_text(tmp / "data", "file in the way");
    std::filesystem::create_directories(tmp / "lock-is-folder/assistant.lock");
    struct Case {
        std::filesystem::path data_dir;
        std::string system_text;
    };
    std::vector<Case> cases = {
        {tmp / "data", "Not a directory (os error 20)"},
        {tmp / "data/below", "Not a directory (os error 20)"},
        {tmp / "lock-is-folder", "Is a directory (os error 21)"},
    };
    // The read-only case is added only for non-root users, since root ignores the permission bits.
    if (::geteuid() != 0) {  // permission bits do not stop root
        std::filesystem::create_directories(tmp / "read-only");
        std::filesystem::permissions(tmp / "read-only",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        cases.push_back({tmp / "read-only", "Permission denied (os error 13)"});
    }
    for (const auto& c : cases) {
        auto st = open_app_state(c.data_dir, tmp / "photos", make_cups_backend());
        ASSERT_FALSE(st) << c.data_dir;
        EXPECT_EQ(st.error(), "Folder data " + c.data_dir.string() + " tidak dapat dipakai: " + c.system_text);
    }
    // The error_code overload turns a failure into no exception, so permissions can be put back
    // even when the read-only case was never set up.
    std::error_code ec;  // so that the temporary folder can be removed
    std::filesystem::permissions(tmp / "read-only", std::filesystem::perms::owner_all, ec);
}

TEST(OpenAppState, CorruptDatabaseStopsStartUp) {
    TempDir tmp;
    // 4096 bytes of 'x' carry no SQLite header, so SQLite's own message stops start-up.
    kestrova::testing::write_text(tmp / "data/assistant.sqlite3", std::string(4096, 'x'));
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "file is not a database");
}

// config_rev accepts digits with an optional leading plus, up to 18446744073709551615. Empty text,
// signs alone, a minus, trailing letters, one past the maximum, or no row all give 1.
TEST(OpenAppState, SettingsAreReadFromMeta) {
    struct Case {
        const char* config_rev;  // nullptr: no row
        std::uint64_t expected;
    };
    for (auto c : std::initializer_list<Case>{{"+42", 42},
                                              {"42", 42},
                                              {"42x", 1},
                                              {"-1", 1},
                                              {"+", 1},
                                              {"-", 1},
                                              {"", 1},
                                              {nullptr, 1},
                                              {"18446744073709551615", 18446744073709551615ull},
                                              {"18446744073709551616", 1}}) {
        EXPECT_EQ(config_rev_from_meta(c.config_rev ? std::optional<std::string>(c.config_rev) : std::nullopt),
                  c.expected)
            << (c.config_rev ? c.config_rev : "(none)");
    }
    // Only the exact text "1" is on. Any other text, even "true" or " 1", is off, while a missing
    // row is on.
    for (auto [text, on] : std::initializer_list<std::pair<const char*, bool>>{
             {"1", true}, {"0", false}, {"true", false}, {"yes", false}, {" 1", false}, {nullptr, true}}) {
        EXPECT_EQ(flag_from_meta(text ? std::optional<std::string>(text) : std::nullopt), on) << (text ? text : "(none)");
    }
    // The budget is a count of megabytes shifted left by 20, so "1" gives 1048576 bytes. Zero,
    // negatives, trailing spaces, anything above 1048576 MB, empty text or no row all fall back to
    // the default.
    const std::uint64_t fallback = kDefaultDecodeBudgetMb << 20;
    for (auto [text, bytes] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
             {"1024", 1024ull << 20}, {"1", 1ull << 20}, {"0", fallback}, {"-5", fallback}, {"12 ", fallback},
             {"1048577", fallback}, {"", fallback}, {nullptr, fallback}}) {
        EXPECT_EQ(decode_budget_from_meta(text ? std::optional<std::string>(text) : std::nullopt), bytes)
            << (text ? text : "(none)");
    }

    TempDir tmp;
    ASSERT_TRUE(open_app_state(tmp / "data", tmp / "photos", make_cups_backend()));
    // INSERT OR REPLACE overwrites what the first start wrote. Because only "1" is on, 'yes'
    // leaves auto_print off.
    sql(tmp / "data/assistant.sqlite3",
        "INSERT OR REPLACE INTO meta VALUES('config_rev','+7'),('overflow','0'),('auto_print','yes'),"
        "('drive_root','/srv/drive')");
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    auto mem = (*st)->state.lock();
    EXPECT_EQ((*mem)->config_rev, 7u);
    EXPECT_FALSE((*mem)->overflow);
    EXPECT_FALSE((*mem)->auto_print);
    EXPECT_EQ((*mem)->drive.root, "/srv/drive");
}

// The six rows hold a.jpg twice, b.jpg under the root, the sibling Kestrova2/c.jpg, a missing file
// and an empty path. The expected 2 is a.jpg counted once plus c.jpg, so a plain prefix match
// against the root would be wrong.
TEST(OpenAppState, UntidyPhotosCountOnlyExistingFilesOutsideThePhotoRoot) {
    TempDir tmp;
    ASSERT_TRUE(open_app_state(tmp / "data", tmp / "Kestrova", make_cups_backend()));
    kestrova::testing::write_text(tmp / "data/files/a.jpg", "x");     // outside, exists: counts
    kestrova::testing::write_text(tmp / "Kestrova/Event/b.jpg", "x");  // under the root: never
    kestrova::testing::write_text(tmp / "Kestrova2/c.jpg", "x");       // sibling with the root's name as prefix: counts
    std::string missing = (tmp / "gone.jpg").string();                  // outside but gone: not counted
    std::string rows;
    int i = 0;
    for (auto p : {(tmp / "data/files/a.jpg").string(), (tmp / "data/files/a.jpg").string(),
                   (tmp / "Kestrova/Event/b.jpg").string(), (tmp / "Kestrova2/c.jpg").string(), missing,
                   std::string()}) {
        // Hidden from the queue: these rows carry no job record to load, only a path.
        rows += "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms,queue_hidden) VALUES('j" +
                std::to_string(i) + "','d','c" + std::to_string(i) + "','{}','" + p + "',0,1);";
        ++i;
    }
    sql(tmp / "data/assistant.sqlite3", rows);
    auto st = open_app_state(tmp / "data", tmp / "Kestrova", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ((*(*st)->state.lock())->untidy_photos, 2u);
}

// Two starts end without closing their sessions, and a third start must mark both interrupted,
// each ended at its last heartbeat. Closing then sets ended_at_ms to last_seen_ms, and a later
// plain touch leaves the session closed.
TEST(ReportSession, CrashesLeaveInterruptedSessionsAndACleanExitCloses) {
    TempDir tmp;
    std::vector<std::string> ids;
    for (int run = 0; run < 2; ++run) {  // two runs that end without closing, last heartbeats 1000 and 2000
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        ids.push_back((*st)->report_session_id);
        st->reset();
        // The heartbeat is rewritten after the state is gone, so the next start sees exactly 1000
        // or 2000.
        sql(tmp / "data/assistant.sqlite3", "UPDATE report_sessions SET last_seen_ms=" + std::to_string(1000 * (run + 1)) +
                                                " WHERE id='" + ids.back() + "'");
    }
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(query_one(**st, "SELECT status||' '||ended_at_ms FROM report_sessions WHERE id='" + ids[0] + "'"),
              "interrupted 1000");
    EXPECT_EQ(query_one(**st, "SELECT status||' '||ended_at_ms FROM report_sessions WHERE id='" + ids[1] + "'"),
              "interrupted 2000");
    ASSERT_TRUE(touch_report_session((*st)->db, (*st)->report_session_id, true));
    EXPECT_EQ(query_one(**st, "SELECT status||' '||(ended_at_ms=last_seen_ms) FROM report_sessions WHERE id='" +
                                  (*st)->report_session_id + "'"),
              "closed 1");
    ASSERT_TRUE(touch_report_session((*st)->db, (*st)->report_session_id, false));
    EXPECT_EQ(query_one(**st, "SELECT status FROM report_sessions WHERE id='" + (*st)->report_session_id + "'"),
              "closed") << "a closed session is left as it is";
}

// One completed job of two copies, finished now, is written to the report. After a reopen, the
// cache already holds today's local day, and both totals show 2, so they count copies rather than
// jobs.
TEST(OpenAppState, TodayCountsAreReadyWhenTheStateOpens) {
    TempDir tmp;
    {
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        ASSERT_TRUE(st) << st.error();
        Job j = make_job("j", JobState::Completed, static_cast<std::int64_t>(now_ms()));
        j.finished_at_ms = j.created_at_ms;
        j.copies = 2;
        auto db = (*st)->db.lock();
        ASSERT_TRUE(upsert_report_entry(***db, (*st)->report_session_id, j));
    }
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    auto cache = (*st)->today.lock();
    EXPECT_EQ((*cache)->counts.day, local_day(static_cast<std::int64_t>(now_ms())));
    EXPECT_EQ((*cache)->counts.completed, 2);
    EXPECT_EQ((*cache)->counts.main_completed, 2);
}
