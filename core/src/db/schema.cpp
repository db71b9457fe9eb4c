#include "db/schema.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

namespace {

// Every statement is CREATE ... IF NOT EXISTS, so running the script again leaves an existing
// database as it is. The jobs table already lists the four later columns here, so a fresh database
// has them, and the ALTERs in run_main_schema only act on an older table.
constexpr const char* kMainScript = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS roles (
  role TEXT PRIMARY KEY,
  json TEXT NOT NULL,
  settings BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  last_ip TEXT NOT NULL,
  link TEXT NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  revoked_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  client_job_id TEXT NOT NULL,
  json TEXT NOT NULL,
  file_path TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  queue_hidden INTEGER NOT NULL DEFAULT 0,
  sender_name TEXT,
  withdrawn_ticket TEXT,
  may_have_printed INTEGER NOT NULL DEFAULT 0,
  UNIQUE(device_id, client_job_id)
);
CREATE INDEX IF NOT EXISTS jobs_updated_idx ON jobs(updated_at_ms);
-- A photo's rows by its path: a tidy points the rows of each photo it moves
-- at the new place, a deletion empties them; without it each is a walk
-- through the whole table.
CREATE INDEX IF NOT EXISTS jobs_file_path ON jobs(file_path);
CREATE TABLE IF NOT EXISTS event_dirs (
  event_key TEXT PRIMARY KEY,
  dir TEXT NOT NULL UNIQUE,
  event_name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS event_share (
  event_key TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  share_url TEXT NOT NULL DEFAULT '',
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS event_live (
  event_key TEXT PRIMARY KEY,
  json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
)SQL";

// The closing UPDATE turns each session still marked 'open' into 'interrupted', with ended_at_ms
// set to its last_seen_ms. A session that stopped reporting therefore ends at its last sign of
// life.
constexpr const char* kReportScript = R"SQL(
CREATE TABLE IF NOT EXISTS report_sessions (
  id TEXT PRIMARY KEY,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  last_seen_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  day TEXT NOT NULL,
  imported INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS report_entries (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES report_sessions(id),
  status TEXT NOT NULL,
  copies INTEGER NOT NULL CHECK(copies>0),
  day TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS report_session_time ON report_sessions(started_at_ms DESC);
CREATE INDEX IF NOT EXISTS report_entries_session ON report_entries(session_id);
CREATE INDEX IF NOT EXISTS report_entries_day ON report_entries(day);
UPDATE report_sessions SET status='interrupted',ended_at_ms=last_seen_ms WHERE status='open';
)SQL";

// Creates the index `name` as `create` says, first dropping one of that name
// that an earlier build made differently (its queries would no longer match).
std::expected<void, std::string> ensure_index(Database& db, std::string_view name, const std::string& create) {
    // Stays empty when no index of that name exists yet.
    std::optional<std::string> stored;
    {
        // sqlite_schema keeps the CREATE statement as it was given, so its text can be compared
        // with `create`.
        auto st = db.prepare("SELECT sql FROM sqlite_schema WHERE type='index' AND name=?1");
        if (!st) return std::unexpected(st.error());
        st->bind(1, name);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        // The text is copied out before the statement is finalised at the end of the block.
        if (*row) stored = st->text(0);
    }  // the statement is done before the schema changes
    // The comparison is exact text, so a change of spacing alone also drops and rebuilds the
    // index. An empty optional never equals a string, so a missing index goes on to be created.
    if (stored == create) return {};
    // The DROP runs only for an index that exists, because DROP INDEX without IF EXISTS fails on a
    // missing name.
    if (stored) {
        if (auto r = db.exec("DROP INDEX " + std::string(name)); !r) return r;
    }
    // `create` carries no IF NOT EXISTS. It can do without it, because by now no index of that
    // name is left.
    return db.exec(create);
}

}  // namespace

// The order matters: the script must create the jobs table before table_info can read it, and the
// columns must exist before the indexes that read the json column are built.
std::expected<void, std::string> run_main_schema(Database& db) {
    if (auto r = db.exec(kMainScript); !r) return r;

    // Each flag is set when table_info lists that column. A flag that stays false means an older
    // table that needs the ALTER below.
    bool has_queue_hidden = false;
    bool has_sender_name = false;
    bool has_withdrawn_ticket = false;
    bool has_may_have_printed = false;
    {
        // table_info gives one row per column, and its column 1 holds the column's name.
        auto st = db.prepare("PRAGMA table_info(jobs)");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (st->text(1) == "queue_hidden") has_queue_hidden = true;
            if (st->text(1) == "sender_name") has_sender_name = true;
            if (st->text(1) == "withdrawn_ticket") has_withdrawn_ticket = true;
            if (st->text(1) == "may_have_printed") has_may_have_printed = true;
        }
    }
    if (!has_queue_hidden) {
        // SQLite adds a NOT NULL column only with a default, so existing rows get 0.
        if (auto r = db.exec("ALTER TABLE jobs ADD COLUMN queue_hidden INTEGER NOT NULL DEFAULT 0"); !r) return r;
    }
    // Rows stored before the column came have none: their sender is read as
    // the paired tablet's name (job_store.cpp).
    if (!has_sender_name) {
        // The column is nullable, so existing rows hold NULL.
        if (auto r = db.exec("ALTER TABLE jobs ADD COLUMN sender_name TEXT"); !r) return r;
    }
    // Rows stored before these came record no cancel of the assistant's and
    // no sheet told it may have printed.
    if (!has_withdrawn_ticket) {
        if (auto r = db.exec("ALTER TABLE jobs ADD COLUMN withdrawn_ticket TEXT"); !r) return r;
    }
    if (!has_may_have_printed) {
        // Existing rows get 0, the same as a row stored after the column came without a value.
        if (auto r = db.exec("ALTER TABLE jobs ADD COLUMN may_have_printed INTEGER NOT NULL DEFAULT 0"); !r) return r;
    }
    // An expression index serves only a query that uses the same json_extract expression.
    if (auto r = db.exec("CREATE INDEX IF NOT EXISTS jobs_copy_group ON jobs(json_extract(json,'$.copyGroupId'))"); !r)
        return r;
    if (auto r = db.exec("CREATE INDEX IF NOT EXISTS jobs_event ON jobs(json_extract(json,'$.eventId'))"); !r)
        return r;
    // The gallery's list of events: photos counted per event in index order,
    // the name read from each event's most recently changed photo only, and
    // each event's newest photo found by one index step.
    if (auto r = ensure_index(db, "jobs_gallery_event",
                              std::string("CREATE INDEX jobs_gallery_event ON jobs(json_extract(json,'$.eventId'),"
                                          "updated_at_ms DESC) WHERE ") +
                                  kGalleryPhotoWhere);
        !r)
        return r;
    // Its result, success or the error, is the result of the whole migration.
    return ensure_index(db, "jobs_gallery_created",
                        std::string("CREATE INDEX jobs_gallery_created ON jobs(json_extract(json,'$.eventId'),"
                                    "json_extract(json,'$.createdAtMs')) WHERE ") +
                            kGalleryPhotoWhere);
}

// The report tables, the interrupted-session update, then the role column when it is missing.
std::expected<void, std::string> run_report_schema(Database& db) {
    if (auto r = db.exec(kReportScript); !r) return r;
    bool has_role = false;
    {
        auto st = db.prepare("SELECT COUNT(*)>0 FROM pragma_table_info('report_entries') WHERE name='role'");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        // A step that yields no row also leaves has_role false.
        has_role = *row && st->int64(0) != 0;
    }
    // The column is nullable, so entries stored before it hold NULL.
    if (!has_role) return db.exec("ALTER TABLE report_entries ADD COLUMN role TEXT");
    return {};
}

}  // namespace kestrova
