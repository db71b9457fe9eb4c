#include <gtest/gtest.h>

#include "db/database.h"
#include "db/schema.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;

namespace {

// Opens t.sqlite3 inside the temporary directory and hands the connection to the caller. A failed
// open is reported with its error text through a non-fatal expectation.
std::unique_ptr<Database> open_db(const TempDir& tmp) {
    auto db = Database::open(tmp / "t.sqlite3");
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
}

// Returns the first column of the first row as text. SQL NULL becomes the string "NULL", so a NULL
// result compares like any other value. A statement that yields no row is reported together with
// its SQL.
std::string one(Database& db, const char* sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->is_null(0) ? "NULL" : st->text(0);
}

// ASSERT_* inside a void helper returns only from the helper, so a failed stage stops the
// migration but not the calling test. The report stage runs inside a transaction that is committed
// only after it succeeded.
void migrate(Database& db) {
    auto main_schema = run_main_schema(db);
    ASSERT_TRUE(main_schema) << main_schema.error();
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run_report_schema(db));
    ASSERT_TRUE(tx->commit());
}

}  // namespace

// Snapshots every schema object's type, name and SQL as one string after the first migration. A
// second migration must reproduce it exactly, so nothing is dropped, re-added or changed. The
// later checks confirm the expected column and index objects exist at all.
TEST(Schema, RunningTwiceChangesNothing) {
    TempDir tmp;
    auto db = open_db(tmp);
    migrate(*db);
    std::string before = one(*db, "SELECT group_concat(type||':'||name||':'||coalesce(sql,''),'|') FROM sqlite_schema");
    migrate(*db);
    EXPECT_EQ(one(*db, "SELECT group_concat(type||':'||name||':'||coalesce(sql,''),'|') FROM sqlite_schema"), before);
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM pragma_table_info('jobs') WHERE name='queue_hidden'"), "1");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM pragma_table_info('report_entries') WHERE name='role'"), "1");
    // Nine names are listed, so a count of 9 means each of those indexes exists.
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='index' AND name IN "
                       "('jobs_updated_idx','jobs_file_path','jobs_copy_group','jobs_event','jobs_gallery_event',"
                       "'jobs_gallery_created','report_session_time','report_entries_session','report_entries_day')"),
              "9");
}

// Builds the tables as an older definition left them: no queue_hidden, sender_name or role column,
// an open report session, and a jobs_gallery_event index on a different column. It then migrates
// over them and checks that the rows survive with the new columns filled.
TEST(Schema, OlderTablesGetTheirMissingColumns) {
    TempDir tmp;
    auto db = open_db(tmp);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE jobs (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, client_job_id TEXT NOT NULL,"
        " json TEXT NOT NULL, file_path TEXT NOT NULL, updated_at_ms INTEGER NOT NULL,"
        " UNIQUE(device_id, client_job_id));"
        "INSERT INTO jobs VALUES('a','d','c1','{}','',1),('b','d','c2','{}','',2);"
        // An index of that name made by an earlier definition is rebuilt.
        "CREATE INDEX jobs_gallery_event ON jobs(updated_at_ms);"
        "CREATE TABLE report_sessions (id TEXT PRIMARY KEY, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER,"
        " last_seen_ms INTEGER NOT NULL, status TEXT NOT NULL, day TEXT NOT NULL, imported INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE report_entries (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES report_sessions(id),"
        " status TEXT NOT NULL, copies INTEGER NOT NULL CHECK(copies>0), day TEXT NOT NULL,"
        " updated_at_ms INTEGER NOT NULL);"
        "INSERT INTO report_sessions VALUES('s',1,NULL,5,'open','2026-01-01',0);"
        "INSERT INTO report_entries VALUES('a','s','completed',1,'2026-01-01',1);"));
    migrate(*db);
    // Both existing rows read 0, so the added column gives old rows 0 rather than NULL.
    EXPECT_EQ(one(*db, "SELECT group_concat(queue_hidden) FROM jobs"), "0,0");
    EXPECT_EQ(one(*db, "SELECT count(*) FROM jobs WHERE sender_name IS NULL"), "2");
    EXPECT_EQ(one(*db, "SELECT role IS NULL FROM report_entries"), "1");
    // The session still open at migration is closed: its status becomes interrupted and
    // ended_at_ms takes its last_seen_ms of 5.
    EXPECT_EQ(one(*db, "SELECT status||' '||ended_at_ms FROM report_sessions"), "interrupted 5");
    // A photo's rows are found by an index, not by a walk through the table.
    {
        // Column 3 of EXPLAIN QUERY PLAN holds each step's description. Joining the steps gives
        // the whole plan, which must be a single index search.
        auto plan = db->prepare("EXPLAIN QUERY PLAN UPDATE jobs SET file_path='/new' WHERE file_path='/old'");
        ASSERT_TRUE(plan) << plan.error();
        std::string steps;
        while (plan->step().value_or(false)) steps += plan->text(3) + ";";
        EXPECT_EQ(steps, "SEARCH jobs USING INDEX jobs_file_path (file_path=?);");
    }
    // Both gallery indexes must end with the shared kGalleryPhotoWhere condition. This includes
    // jobs_gallery_event, which already existed under an older definition, so that stale index was
    // replaced rather than kept.
    for (const char* name : {"jobs_gallery_event", "jobs_gallery_created"}) {
        auto st = db->prepare("SELECT sql FROM sqlite_schema WHERE type='index' AND name=?1");
        ASSERT_TRUE(st);
        st->bind(1, name);
        ASSERT_TRUE(st->step().value_or(false)) << name;
        EXPECT_TRUE(st->text(0).ends_with(std::string(" WHERE ") + kGalleryPhotoWhere)) << st->text(0);
    }
}

// A session 's' is inserted first, so in each case only the rule under test can fail. exec must
// fail with exactly SQLite's message. The foreign-key case can fail only if the connection
// enforces foreign keys.
TEST(Schema, ConstraintsHold) {
    TempDir tmp;
    auto db = open_db(tmp);
    migrate(*db);
    ASSERT_TRUE(db->exec("INSERT INTO report_sessions(id,started_at_ms,last_seen_ms,status,day) VALUES('s',1,1,'open','d')"));
    struct Case {
        const char* sql;
        const char* error;
    };
    for (auto c : {Case{"INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms) "
                        "VALUES('x','nope','pending',1,'d',1)",
                        "FOREIGN KEY constraint failed"},
                   Case{"INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms) "
                        "VALUES('x','s','pending',0,'d',1)",
                        "CHECK constraint failed: copies>0"},
                   Case{"INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) "
                        "VALUES('1','d','c','{}','',1),('2','d','c','{}','',1)",
                        "UNIQUE constraint failed: jobs.device_id, jobs.client_job_id"}}) {
        // The UNIQUE case inserts two rows sharing device_id and client_job_id in one statement,
        // so the second row collides with the first.
        auto r = db->exec(c.sql);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error(), c.error);
    }
}
