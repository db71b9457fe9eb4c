/*
 * Keeps one report entry per job in step with the job's state, and reads the entries back as
 * per-day counts, a paged daily view, an export walk and an import merge. Local jobs are written
 * through upsert_report_entry, which turns the job's state into a status word with
 * report_entry_status. Rows from a file are written through store_imported_entry. Every reader
 * sums copies per status word, so the writer and all readers must use the same seven words.
 */
#include "state/report_entries.h"

#include <sqlite3.h>

#include "base/time.h"
#include "state/column_errors.h"
#include "state/report_session.h"

namespace kestrova {

// Several job states share one status word: the five states before the spooler has the job all
// read as pending, and Rejected and Failed both read as failed.
std::string_view report_entry_status(const Job& job) {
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
        // A canceled job counts as stored only when its note is exactly the auto-print-off note;
        // any other note stays canceled.
        case JobState::Canceled: return job.route_note == kAutoPrintOffNote ? "stored" : "canceled";
    }
    // Reached only for a state value outside the listed enumerators, which then counts as pending.
    return "pending";
}

// Parameter ?7 is true only while the job is Spooling. On a conflict every column but id is
// overwritten, and session_id changes only when that flag is set and the stored status is still
// pending, so an entry changes session at most once.
std::expected<void, std::string> upsert_report_entry(Database& db, std::string_view session_id, const Job& job) {
    // Copies below 2 count as one sheet: a count of 0, 1 or -3 stores 1, while 3 stores 3.
    std::int64_t copies = job.copies >= 2 ? job.copies : 1;
    // The finish time wins over the creation time, so a job created before midnight and finished
    // after it lands on the later day.
    std::string day = local_day(job.finished_at_ms.value_or(job.created_at_ms));
    // Any role other than Main is stored as second.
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
    // The status guard makes this do nothing for an entry in any other status, and for an id with
    // no entry.
    return db.run("UPDATE report_entries SET status='completed', updated_at_ms=?1 WHERE id=?2 AND status='unknown'",
                  now, id);
}

std::expected<TodayCounts, std::string> day_report_counts(Database& db, std::string_view day) {
    // Grouping by status and role can give one status several rows (main, second, and an empty
    // role for roleless entries); each row is added into the running totals.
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
        // Each column is type-checked before it is read, so a wrong type fails the whole count.
        if (st->column_type(0) != SQLITE_TEXT) return std::unexpected(column_type_error(*st, 0, "status"));
        if (st->column_type(1) != SQLITE_TEXT) return std::unexpected(column_type_error(*st, 1, "coalesce(role,'')"));
        if (st->column_type(2) != SQLITE_INTEGER) return std::unexpected(column_type_error(*st, 2, "SUM(copies)"));
        std::string status = st->text(0);
        std::string role = st->text(1);
        std::int64_t sum = st->int64(2);
        // A status word outside this chain is skipped and counted nowhere.
        if (status == "completed") {
            counts.completed += sum;
            // Roleless entries add to completed only: 5 main, 2 second and 1 roleless completed
            // copies give completed 8, main_completed 5, second_completed 2.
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

}  // namespace kestrova

namespace kestrova {

std::expected<std::int64_t, std::string> count_report_days(Database& db) {
    // COUNT always yields one row, so a missing row is an error, not zero.
    auto st = db.prepare("SELECT COUNT(DISTINCT day) FROM report_entries");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    if (st->column_type(0) != SQLITE_INTEGER) return std::unexpected(column_type_error(*st, 0, "COUNT(DISTINCT day)"));
    return st->int64(0);
}

std::expected<std::vector<ReportRow>, std::string> day_report_page(Database& db, std::uint32_t limit,
                                                                    std::uint64_t offset) {
    // The row is shaped like a session row so report_row_from_statement can read it. The day
    // serves as the id and the earliest start of the entries' sessions as the start. The latest
    // entry update is the end, and the literal 'daily' is the status. The inner join leaves out
    // entries whose session row is absent.
    auto st = db.prepare(
        "SELECT e.day,MIN(s.started_at_ms),MAX(e.updated_at_ms),e.day,'daily',"
        "COALESCE(SUM(CASE WHEN e.status='completed' THEN e.copies ELSE 0 END),0),"
        "COALESCE(SUM(CASE WHEN e.status='failed' THEN e.copies ELSE 0 END),0),"
        "COALESCE(SUM(CASE WHEN e.status='canceled' THEN e.copies ELSE 0 END),0),"
        "COALESCE(SUM(CASE WHEN e.status='unknown' THEN e.copies ELSE 0 END),0),"
        "COALESCE(SUM(CASE WHEN e.status='pending' THEN e.copies ELSE 0 END),0),"
        "COALESCE(SUM(CASE WHEN e.status='spooled' THEN e.copies ELSE 0 END),0),"
        "COALESCE(SUM(CASE WHEN e.status='stored' THEN e.copies ELSE 0 END),0)"
        " FROM report_entries e JOIN report_sessions s ON s.id=e.session_id"
        " GROUP BY e.day ORDER BY e.day DESC LIMIT ?1 OFFSET ?2");
    if (!st) return std::unexpected(st.error());
    st->bind(1, static_cast<std::int64_t>(limit)).bind(2, offset);
    std::vector<ReportRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto r = report_row_from_statement(*st);
        if (!r) return std::unexpected(r.error());
        rows.push_back(std::move(*r));
    }
    return rows;
}

std::expected<void, std::string> each_report_entry(Database& db,
                                                   const std::function<void(const StoredReportEntry&)>& fn) {
    auto st = db.prepare("SELECT id,session_id,status,copies,day,updated_at_ms FROM report_entries ORDER BY id");
    if (!st) return std::unexpected(st.error());
    static constexpr const char* kNames[] = {"id", "session_id", "status", "copies", "day", "updated_at_ms"};
    static constexpr int kTypes[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER};
    // One entry object is reused for every row, so fn gets a reference that the next row
    // overwrites; a caller that keeps it must copy it. The role column is not read.
    StoredReportEntry e;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // A NULL or mistyped column stops the walk with an error after fn has already seen the
        // earlier rows.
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

std::expected<bool, std::string> store_imported_entry(Database& db, const StoredReportEntry& e) {
    // A new id is inserted without a role. An existing id is overwritten only when the incoming
    // updated_at_ms is strictly later and the entry's current session is marked imported, so
    // entries of local sessions are never replaced from a file.
    auto st = db.prepare(
        "INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms) VALUES(?1,?2,?3,?4,?5,?6)\n"
        "        ON CONFLICT(id) DO UPDATE SET session_id=excluded.session_id,status=excluded.status,\n"
        "        copies=excluded.copies,day=excluded.day,updated_at_ms=excluded.updated_at_ms\n"
        "        WHERE excluded.updated_at_ms>report_entries.updated_at_ms AND\n"
        "        (SELECT imported FROM report_sessions WHERE id=report_entries.session_id)=1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, e.id).bind(2, e.session_id).bind(3, e.status).bind(4, e.copies).bind(5, e.day).bind(6, e.updated_at_ms);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // A conflict whose WHERE fails changes no row, so the result is false.
    return db.changes() > 0;
}

}  // namespace kestrova
