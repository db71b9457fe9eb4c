/*
 * Reads and writes the report tables, report_sessions and report_entries, whose rows are linked by
 * the entry's session_id. This run's session is inserted as open and then refreshed or closed, and
 * each job's state is folded into one of seven statuses and upserted as an entry. The session and
 * day views sum copies per status through SELECTs built around a caller's tail clause, and every
 * column is type-checked before a row is filled. Export walks both tables through callbacks.
 * ImportedReportWriter holds five prepared statements so each imported line tries a plain insert
 * first and an update only when its id is taken.
 */
#include "reports/report_store.h"

#include <sqlite3.h>

#include "base/time.h"
#include "db/column_errors.h"

namespace kestrova {

namespace {

// The seven sheet sums of a view over the entries `e`, in the order of its row.
constexpr const char* kViewSums =
    "COALESCE(SUM(CASE WHEN e.status='completed' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='failed' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='canceled' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='unknown' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='pending' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='spooled' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='stored' THEN e.copies ELSE 0 END),0)";

// LEFT JOIN keeps a session that has no entries: it still yields one row, with every sum at 0
// through COALESCE. The tail must supply the GROUP BY s.id, and any WHERE or LIMIT.
std::string sessions_view(std::string_view tail) {
    return std::string("SELECT s.id,s.started_at_ms,s.ended_at_ms,s.day,s.status,") + kViewSums +
           " FROM report_sessions s LEFT JOIN report_entries e ON e.session_id=s.id " + std::string(tail);
}

// A day row reuses the session row's layout: the day text fills both the id and day columns, and
// the status is the literal 'daily'. Its start is the earliest start among the sessions of that
// day's entries, and its end is the latest entry update. The inner JOIN leaves out entries whose
// session row is absent.
std::string days_view(std::string_view tail) {
    return std::string("SELECT e.day,MIN(s.started_at_ms),MAX(e.updated_at_ms),e.day,'daily',") + kViewSums +
           " FROM report_entries e JOIN report_sessions s ON s.id=e.session_id " + std::string(tail);
}

// One row of a view statement: id, start, end or null, day, status, then the
// sheets completed, failed, canceled, unknown, pending, spooled and stored.
std::expected<ReportRow, std::string> view_row(const Statement& st) {
    // Indexed by column number and used only to name the column in a type error.
    static constexpr const char* kNames[] = {"id",       "started_at_ms", "ended_at_ms", "day",     "status",
                                             "completed", "failed",       "canceled",    "unknown", "pending",
                                             "spooled",   "stored"};
    auto expect = [&](int col, int type) -> std::expected<void, std::string> {
        if (st.column_type(col) != type) return std::unexpected(column_type_error(st, col, kNames[col]));
        return {};
    };
    ReportRow r;
    if (auto e = expect(0, SQLITE_TEXT); !e) return std::unexpected(e.error());
    if (auto e = expect(1, SQLITE_INTEGER); !e) return std::unexpected(e.error());
    // A null end leaves ended_at_ms empty, as for a session not yet ended. Any other type must be
    // an integer.
    if (st.column_type(2) != SQLITE_NULL) {
        if (auto e = expect(2, SQLITE_INTEGER); !e) return std::unexpected(e.error());
        r.ended_at_ms = st.int64(2);
    }
    if (auto e = expect(3, SQLITE_TEXT); !e) return std::unexpected(e.error());
    if (auto e = expect(4, SQLITE_TEXT); !e) return std::unexpected(e.error());
    // Columns 5 to 11 are the seven sums, which COALESCE keeps integer even when no entry matched.
    for (int c = 5; c < 12; ++c)
        if (auto e = expect(c, SQLITE_INTEGER); !e) return std::unexpected(e.error());
    // Values are read only after every column has passed its check, so a bad row returns an error
    // and never a half-filled row.
    r.id = st.text(0);
    r.started_at_ms = st.int64(1);
    r.day = st.text(3);
    r.status = st.text(4);
    r.completed = st.int64(5);
    r.failed = st.int64(6);
    r.canceled = st.int64(7);
    r.unknown = st.int64(8);
    r.pending = st.int64(9);
    r.spooled = st.int64(10);
    r.stored = st.int64(11);
    return r;
}

// One page of a view: `sql` ends with LIMIT ?1 OFFSET ?2.
std::expected<std::vector<ReportRow>, std::string> view_page(Database& db, const std::string& sql, std::uint32_t limit,
                                                             std::uint64_t offset) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    // Fills the LIMIT ?1 OFFSET ?2 the caller's SQL must end with.
    st->bind(1, static_cast<std::int64_t>(limit)).bind(2, offset);
    std::vector<ReportRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto r = view_row(*st);
        if (!r) return std::unexpected(r.error());
        rows.push_back(std::move(*r));
    }
    return rows;
}

// Reads only the first column of the first row. A query with no row is an error, and so is a first
// column that is not an integer.
std::expected<std::int64_t, std::string> single_integer(Database& db, std::string_view sql, const char* name) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    if (st->column_type(0) != SQLITE_INTEGER) return std::unexpected(column_type_error(*st, 0, name));
    return st->int64(0);
}

// Runs a prepared write with the bindings just made: whether it changed a row.
std::expected<bool, std::string> run_write(Database& db, Statement& st) {
    // The connection's changed-row count decides the result. An insert skipped by ON CONFLICT DO
    // NOTHING, or an update whose WHERE matched nothing, gives false.
    if (auto r = st.run(); !r) return std::unexpected(r.error());
    return db.changes() > 0;
}

}  // namespace

// ---- This run's session.

std::expected<void, std::string> insert_open_report_session(Database& db, std::string_view id, std::int64_t now) {
    // ?2 is used twice, so the start and the first heartbeat are the same instant. The day is the
    // local day of that instant.
    return db.run("INSERT INTO report_sessions(id,started_at_ms,last_seen_ms,status,day) VALUES(?1,?2,?2,'open',?3)",
                  id, now, local_day(now));
}

std::expected<void, std::string> update_report_session_seen(Database& db, std::string_view id, std::int64_t now,
                                                            bool close) {
    // The status='open' condition means a closed or interrupted session is never touched again.
    // With close, the end time and 'closed' are set in the same statement as the heartbeat, both
    // equal to now.
    return db.run(
        "UPDATE report_sessions SET last_seen_ms=?1,\n"
        "            ended_at_ms=CASE WHEN ?2 THEN ?1 ELSE ended_at_ms END,\n"
        "            status=CASE WHEN ?2 THEN 'closed' ELSE status END WHERE id=?3 AND status='open'",
        now, close, id);
}

// ---- Each job's entry.

std::string_view report_entry_status(const Job& job) {
    // Folds every job state into the seven statuses that the views and day counts sum.
    switch (job.state) {
        case JobState::Receiving:
        case JobState::Queued:
        case JobState::Rendering:
        case JobState::Spooling:
        case JobState::WaitingPrinter: return "pending";
        case JobState::SpoolerAccepted: return "spooled";
        case JobState::Completed: return "completed";
        case JobState::Rejected:
        case JobState::Failed: return "failed";
        case JobState::UnknownAfterSend: return "unknown";
        // A cancel carrying the auto-print-off note counts as stored rather than canceled.
        case JobState::Canceled: return job.route_note == kAutoPrintOffNote ? "stored" : "canceled";
    }
    // Reached only for a state value outside the cases above.
    return "pending";
}

std::expected<void, std::string> upsert_report_entry(Database& db, std::string_view session_id, const Job& job) {
    // Any count below 2, including 0 or a negative value, is stored as one copy.
    std::int64_t copies = job.copies >= 2 ? job.copies : 1;
    // Uses the finish time when there is one, so a job created at 23:59 and finished at 00:01
    // counts for the later day.
    std::string day = local_day(job.finished_at_ms.value_or(job.created_at_ms));
    // Any role other than Main is stored as "second".
    const char* role = job.role == Role::Main ? "main" : "second";
    // A job still pending that is now being handed to a printer moves to the
    // current session: a sheet counts for the session that sent it.
    return db.run(
        "INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms,role)\n"
        "        VALUES(?1,?2,?3,?4,?5,?6,?8) ON CONFLICT(id) DO UPDATE SET\n"
        "        status=excluded.status,copies=excluded.copies,day=excluded.day,updated_at_ms=excluded.updated_at_ms,\n"
        "        role=excluded.role,\n"
        "        session_id=CASE WHEN ?7 AND report_entries.status='pending' THEN excluded.session_id ELSE "
        "report_entries.session_id END",
        job.id, session_id, report_entry_status(job), copies, day, now_ms(), job.state == JobState::Spooling, role);
}

std::expected<void, std::string> mark_unknown_report_entry_completed(Database& db, std::string_view id,
                                                                     std::int64_t now) {
    // Only an entry still marked unknown changes; an id with another status, or no row at all, is
    // left as it is without an error.
    return db.run("UPDATE report_entries SET status='completed', updated_at_ms=?1 WHERE id=?2 AND status='unknown'",
                  now, id);
}

std::expected<TodayCounts, std::string> day_report_counts(Database& db, std::string_view day) {
    // Imported entries are written without a role, so their null role becomes '' here. They add to
    // the status totals but to neither main_completed nor second_completed.
    auto st = db.prepare(
        "SELECT status, coalesce(role,''), SUM(copies) FROM report_entries\n"
        "             WHERE day=?1 GROUP BY status, role");
    if (!st) return std::unexpected(st.error());
    st->bind(1, day);
    TodayCounts counts;
    counts.day = std::string(day);
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (st->column_type(0) != SQLITE_TEXT) return std::unexpected(column_type_error(*st, 0, "status"));
        if (st->column_type(1) != SQLITE_TEXT) return std::unexpected(column_type_error(*st, 1, "coalesce(role,'')"));
        if (st->column_type(2) != SQLITE_INTEGER) return std::unexpected(column_type_error(*st, 2, "SUM(copies)"));
        std::string status = st->text(0);
        std::string role = st->text(1);
        std::int64_t sum = st->int64(2);
        // A status outside these seven names is ignored. Example: the rows (completed, main, 3)
        // and (completed, '', 2) give completed 5 and main_completed 3.
        if (status == "completed") {
            counts.completed += sum;
            if (role == "main") counts.main_completed += sum;
            if (role == "second") counts.second_completed += sum;
        } else if (status == "spooled") {
            counts.spooled += sum;
        } else if (status == "failed") {
            counts.failed += sum;
        } else if (status == "canceled") {
            counts.canceled += sum;
        } else if (status == "unknown") {
            counts.unknown += sum;
        } else if (status == "pending") {
            counts.pending += sum;
        } else if (status == "stored") {
            counts.stored += sum;
        }
    }
    return counts;
}

// ---- The views.

std::expected<ReportRow, std::string> session_report_row(Database& db, std::string_view session_id) {
    // An existing session with no entries still gives one row of zeros. An id with no session row
    // gives no row, which is returned as an error.
    auto st = db.prepare(sessions_view("WHERE s.id=?1 GROUP BY s.id"));
    if (!st) return std::unexpected(st.error());
    st->bind(1, session_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    return view_row(*st);
}

std::expected<std::int64_t, std::string> count_report_sessions(Database& db) {
    return single_integer(db, "SELECT COUNT(*) FROM report_sessions", "COUNT(*)");
}

std::expected<std::vector<ReportRow>, std::string> session_report_page(Database& db, std::uint32_t limit,
                                                                        std::uint64_t offset) {
    // Newest sessions come first. The id breaks ties between equal start times, so consecutive
    // pages neither repeat nor skip a row.
    return view_page(db, sessions_view("GROUP BY s.id ORDER BY s.started_at_ms DESC, s.id DESC LIMIT ?1 OFFSET ?2"),
                     limit, offset);
}

std::expected<std::int64_t, std::string> count_report_days(Database& db) {
    // Counts the distinct days found on entries only, without the join to sessions that the day
    // view uses.
    return single_integer(db, "SELECT COUNT(DISTINCT day) FROM report_entries", "COUNT(DISTINCT day)");
}

std::expected<std::vector<ReportRow>, std::string> day_report_page(Database& db, std::uint32_t limit,
                                                                    std::uint64_t offset) {
    // Days are ordered by their text, in descending order.
    return view_page(db, days_view("GROUP BY e.day ORDER BY e.day DESC LIMIT ?1 OFFSET ?2"), limit, offset);
}

// ---- The rows as they are exchanged between computers.

std::expected<std::int64_t, std::string> count_report_records(Database& db) {
    // Sessions and entries are counted together, as both become lines of the exchanged file.
    return single_integer(db, "SELECT (SELECT COUNT(*) FROM report_sessions)+(SELECT COUNT(*) FROM report_entries)",
                          "count");
}

std::expected<void, std::string> each_report_session(Database& db,
                                                     const std::function<void(const StoredReportSession&)>& fn) {
    // Oldest start first, with the id breaking ties.
    auto st = db.prepare(
        "SELECT id,started_at_ms,ended_at_ms,last_seen_ms,status,day FROM report_sessions ORDER BY started_at_ms, id");
    if (!st) return std::unexpected(st.error());
    static constexpr const char* kNames[] = {"id", "started_at_ms", "ended_at_ms", "last_seen_ms", "status", "day"};
    static constexpr int kTypes[] = {SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT};
    StoredReportSession s;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        for (int c = 0; c < 6; ++c) {
            // Only the end column may be null; every other column must have exactly the expected
            // type.
            if (c == 2 && st->is_null(c)) continue;
            if (st->column_type(c) != kTypes[c]) return std::unexpected(column_type_error(*st, c, kNames[c]));
        }
        s.id = st->text(0);
        s.started_at_ms = st->int64(1);
        // A null end stays an empty optional instead of being read as 0.
        s.ended_at_ms = st->is_null(2) ? std::nullopt : std::optional<std::int64_t>(st->int64(2));
        s.last_seen_ms = st->int64(3);
        s.status = st->text(4);
        s.day = st->text(5);
        fn(s);
    }
    return {};
}

std::expected<void, std::string> each_report_entry(Database& db,
                                                   const std::function<void(const StoredReportEntry&)>& fn) {
    // Ordered by id alone, whatever session each entry belongs to.
    auto st = db.prepare("SELECT id,session_id,status,copies,day,updated_at_ms FROM report_entries ORDER BY id");
    if (!st) return std::unexpected(st.error());
    static constexpr const char* kNames[] = {"id", "session_id", "status", "copies", "day", "updated_at_ms"};
    static constexpr int kTypes[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER};
    StoredReportEntry e;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        for (int c = 0; c < 6; ++c)
            if (st->column_type(c) != kTypes[c]) return std::unexpected(column_type_error(*st, c, kNames[c]));
        e.id = st->text(0);
        e.session_id = st->text(1);
        e.status = st->text(2);
        e.copies = st->int64(3);
        e.day = st->text(4);
        e.updated_at_ms = st->int64(5);
        fn(e);
    }
    return {};
}

// Each imported line is a plain insert of a new id, and only when the id is
// taken, an update of the row under the import's conditions: an insert
// that cannot also update runs without a statement journal, which a
// combined insert-or-update needs for every line.
std::expected<ImportedReportWriter, std::string> ImportedReportWriter::prepare(Database& db) {
    // A new session is inserted with imported=1. A taken id is left alone here, and the zero
    // change count sends store_session on to the update.
    auto session_insert = db.prepare(
        "INSERT INTO report_sessions(id,started_at_ms,ended_at_ms,last_seen_ms,status,day,imported)\n"
        "        VALUES(?1,?2,?3,?4,?5,?6,1) ON CONFLICT(id) DO NOTHING");
    if (!session_insert) return std::unexpected(session_insert.error());
    // Only a session that came in through a file, and only with a later heartbeat, is changed; its
    // start and day are kept. Example: stored last_seen 1000 and file 900 changes nothing, so the
    // line counts as skipped.
    auto session_update = db.prepare(
        "UPDATE report_sessions SET ended_at_ms=?2,last_seen_ms=?3,status=?4\n"
        "        WHERE id=?1 AND imported=1 AND ?3>last_seen_ms");
    if (!session_update) return std::unexpected(session_update.error());
    // Answers session_imported: no row when the id is absent, otherwise the stored flag.
    auto imported = db.prepare("SELECT imported FROM report_sessions WHERE id=?1");
    if (!imported) return std::unexpected(imported.error());
    // No role column is given, so an imported entry's role stays null.
    auto entry_insert = db.prepare(
        "INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms) VALUES(?1,?2,?3,?4,?5,?6)\n"
        "        ON CONFLICT(id) DO NOTHING");
    if (!entry_insert) return std::unexpected(entry_insert.error());
    // The WHERE clause sees the row before the update, so the imported test applies to the session
    // the entry belongs to now. An entry in one of this computer's own sessions is never moved or
    // changed by a file.
    auto entry_update = db.prepare(
        "UPDATE report_entries SET session_id=?2,status=?3,copies=?4,day=?5,updated_at_ms=?6\n"
        "        WHERE id=?1 AND ?6>updated_at_ms AND\n"
        "        (SELECT imported FROM report_sessions WHERE id=report_entries.session_id)=1");
    if (!entry_update) return std::unexpected(entry_update.error());
    return ImportedReportWriter(db, std::move(*session_insert), std::move(*session_update), std::move(*imported),
                                std::move(*entry_insert), std::move(*entry_update));
}

// True when the line inserted or updated a row, false when the stored row was kept. Errors from
// either statement are passed on.
std::expected<bool, std::string> ImportedReportWriter::store_session(const StoredReportSession& s) {
    session_insert_.reset();
    // The texts are bound without copies: `s` outlives both statements' steps.
    session_insert_.bind_static(1, s.id).bind(2, s.started_at_ms).bind(3, s.ended_at_ms).bind(4, s.last_seen_ms);
    session_insert_.bind_static(5, s.status).bind_static(6, s.day);
    auto inserted = run_write(*db_, session_insert_);
    // Returns at once on an error or a fresh insert; only a taken id goes on to the update.
    if (!inserted || *inserted) return inserted;
    session_update_.reset();
    session_update_.bind_static(1, s.id).bind(2, s.ended_at_ms).bind(3, s.last_seen_ms).bind_static(4, s.status);
    return run_write(*db_, session_update_);
}

// An empty optional means no session has this id, which import_report_csv turns into its
// parent-missing error.
std::expected<std::optional<bool>, std::string> ImportedReportWriter::session_imported(std::string_view id) {
    imported_.reset();
    imported_.bind_static(1, id);
    auto row = imported_.step();
    std::expected<std::optional<bool>, std::string> out;
    if (!row) {
        out = std::unexpected(row.error());
    } else if (!*row) {
        out = std::optional<bool>();
    } else if (imported_.column_type(0) != SQLITE_INTEGER) {
        out = std::unexpected(column_type_error(imported_, 0, "imported"));
    } else {
        // Only the value 1 counts as imported; 0 or any other integer gives false.
        out = std::optional<bool>(imported_.int64(0) == 1);
    }
    imported_.reset();  // no read left open when the caller commits
    return out;
}

// Follows the same insert-then-update path as store_session, and returns the same true or false.
std::expected<bool, std::string> ImportedReportWriter::store_entry(const StoredReportEntry& e) {
    entry_insert_.reset();
    // The texts are bound without copies: `e` outlives both statements' steps.
    entry_insert_.bind_static(1, e.id).bind_static(2, e.session_id).bind_static(3, e.status).bind(4, e.copies);
    entry_insert_.bind_static(5, e.day).bind(6, e.updated_at_ms);
    auto inserted = run_write(*db_, entry_insert_);
    if (!inserted || *inserted) return inserted;
    entry_update_.reset();
    // The update binds the same six values, in the same order, as the insert.
    entry_update_.bind_static(1, e.id).bind_static(2, e.session_id).bind_static(3, e.status).bind(4, e.copies);
    entry_update_.bind_static(5, e.day).bind(6, e.updated_at_ms);
    return run_write(*db_, entry_update_);
}

}  // namespace kestrova
