/*
 * Manages the report_sessions table and its views. Each run opens one session row, and the
 * heartbeat keeps the row's last_seen_ms current until touch_report_session closes it. The
 * sessions view joins each session with the copy sums of its entries. Its rows are read through
 * report_row_from_statement, which the daily view also uses. Export walks sessions with
 * each_report_session; import writes them with store_imported_session, whose imported mark lets
 * later imports update those rows while local rows stay as they are.
 */
#include "state/report_session.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/run_every.h"
#include "base/time.h"
#include "db/schema.h"
#include "state/app_state.h"
#include "state/column_errors.h"

namespace kestrova {

std::expected<void, std::string> open_report_session(AppState& state) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The schema runs in the same transaction as the insert, so a failure in either returns before
    // the commit and no session row is kept.
    if (auto r = run_report_schema(conn); !r) return r;
    auto now = now_ms();
    // ?2 fills both started_at_ms and last_seen_ms, so a new session's last-seen time equals its
    // start, and its day comes from that same instant.
    auto r = conn.run("INSERT INTO report_sessions(id,started_at_ms,last_seen_ms,status,day) VALUES(?1,?2,?2,'open',?3)",
                      state.report_session_id, now, local_day(now));
    if (!r) return r;
    return tx->commit();
}

std::expected<void, std::string> touch_report_session(AppState& state, bool close) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    // Only a row that is still open is touched, so after a close, later heartbeats match nothing.
    // With close, ended_at_ms and last_seen_ms get the same instant.
    return (**db)->run(
        "UPDATE report_sessions SET last_seen_ms=?1,\n"
        "            ended_at_ms=CASE WHEN ?2 THEN ?1 ELSE ended_at_ms END,\n"
        "            status=CASE WHEN ?2 THEN 'closed' ELSE status END WHERE id=?3 AND status='open'",
        now_ms(), close, state.report_session_id);
}

void report_heartbeat_thread(std::shared_ptr<AppState> state) {
    // The callback returns true whether or not the refresh worked; a failure is only printed.
    run_every(std::chrono::seconds(15), [&] {
        if (auto r = touch_report_session(*state, false); !r)
            std::fprintf(stderr, "Tidak dapat memperbarui waktu laporan: %s\n", r.error().c_str());
        return true;
    });
}

}  // namespace kestrova

namespace kestrova {

namespace {

// The seven sheet sums of a view, in the order of its row.
constexpr const char* kViewSums =
    "COALESCE(SUM(CASE WHEN e.status='completed' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='failed' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='canceled' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='unknown' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='pending' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='spooled' THEN e.copies ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN e.status='stored' THEN e.copies ELSE 0 END),0)";

// The tail comes after the join and must supply GROUP BY s.id, because the sums are aggregates.
// The LEFT JOIN keeps a session with no entries, whose sums all come out 0.
std::string sessions_view(std::string_view tail) {
    return std::string("SELECT s.id,s.started_at_ms,s.ended_at_ms,s.day,s.status,") + kViewSums +
           " FROM report_sessions s LEFT JOIN report_entries e ON e.session_id=s.id " + std::string(tail);
}

// For aggregate queries that always return one row: a missing row is an error, and the value must
// be an integer.
std::expected<std::int64_t, std::string> single_integer(Database& db, std::string_view sql, const char* name) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    if (st->column_type(0) != SQLITE_INTEGER) return std::unexpected(column_type_error(*st, 0, name));
    return st->int64(0);
}

}  // namespace

// Every column is type-checked before any field is set, so a failure never yields a half-read row.
// kNames gives the column's name for the error.
std::expected<ReportRow, std::string> report_row_from_statement(const Statement& st) {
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
    // A NULL end leaves ended_at_ms empty; any other type must be an integer.
    if (st.column_type(2) != SQLITE_NULL) {
        if (auto e = expect(2, SQLITE_INTEGER); !e) return std::unexpected(e.error());
        r.ended_at_ms = st.int64(2);
    }
    if (auto e = expect(3, SQLITE_TEXT); !e) return std::unexpected(e.error());
    if (auto e = expect(4, SQLITE_TEXT); !e) return std::unexpected(e.error());
    // Columns 5 to 11 are the seven sums in kViewSums order.
    for (int c = 5; c < 12; ++c)
        if (auto e = expect(c, SQLITE_INTEGER); !e) return std::unexpected(e.error());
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

std::expected<ReportRow, std::string> session_report_row(Database& db, std::string_view session_id) {
    // An unknown id forms no group and so no row, which comes back as an error.
    auto st = db.prepare(sessions_view("WHERE s.id=?1 GROUP BY s.id"));
    if (!st) return std::unexpected(st.error());
    st->bind(1, session_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    return report_row_from_statement(*st);
}

std::expected<std::int64_t, std::string> count_report_sessions(Database& db) {
    return single_integer(db, "SELECT COUNT(*) FROM report_sessions", "COUNT(*)");
}

std::expected<std::vector<ReportRow>, std::string> session_report_page(Database& db, std::uint32_t limit,
                                                                        std::uint64_t offset) {
    // Sessions with the same start are ordered by the greater id, so the order stays fixed from
    // one page to the next.
    auto st = db.prepare(sessions_view("GROUP BY s.id ORDER BY s.started_at_ms DESC, s.id DESC LIMIT ?1 OFFSET ?2"));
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

std::expected<std::int64_t, std::string> count_report_records(Database& db) {
    // One row adds both counts: 3 sessions and 40 entries give 43.
    return single_integer(db, "SELECT (SELECT COUNT(*) FROM report_sessions)+(SELECT COUNT(*) FROM report_entries)",
                          "count");
}

std::expected<void, std::string> each_report_session(Database& db,
                                                     const std::function<void(const StoredReportSession&)>& fn) {
    auto st = db.prepare(
        "SELECT id,started_at_ms,ended_at_ms,last_seen_ms,status,day FROM report_sessions ORDER BY started_at_ms, id");
    if (!st) return std::unexpected(st.error());
    static constexpr const char* kNames[] = {"id", "started_at_ms", "ended_at_ms", "last_seen_ms", "status", "day"};
    static constexpr int kTypes[] = {SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT};
    // One object is reused for each row, so fn must copy it to keep it past the call.
    StoredReportSession s;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        for (int c = 0; c < 6; ++c) {
            // Only ended_at_ms may be NULL; every other column must match kTypes.
            if (c == 2 && st->is_null(c)) continue;
            if (st->column_type(c) != kTypes[c]) return std::unexpected(column_type_error(*st, c, kNames[c]));
        }
        s.id = st->text(0);
        s.started_at_ms = st->int64(1);
        s.ended_at_ms = st->is_null(2) ? std::nullopt : std::optional<std::int64_t>(st->int64(2));
        s.last_seen_ms = st->int64(3);
        s.status = st->text(4);
        s.day = st->text(5);
        fn(s);
    }
    return {};
}

std::expected<bool, std::string> store_imported_session(Database& db, const StoredReportSession& s) {
    // A new id is inserted with imported=1. On a conflict only ended_at_ms, last_seen_ms and
    // status change, and only when the stored row is imported and the incoming last_seen_ms is
    // strictly later. started_at_ms and day keep their first values, and a local session with the
    // same id is left alone.
    auto st = db.prepare(
        "INSERT INTO report_sessions(id,started_at_ms,ended_at_ms,last_seen_ms,status,day,imported)\n"
        "        VALUES(?1,?2,?3,?4,?5,?6,1) ON CONFLICT(id) DO UPDATE SET\n"
        "        ended_at_ms=excluded.ended_at_ms,last_seen_ms=excluded.last_seen_ms,status=excluded.status\n"
        "        WHERE report_sessions.imported=1 AND excluded.last_seen_ms>report_sessions.last_seen_ms");
    if (!st) return std::unexpected(st.error());
    st->bind(1, s.id).bind(2, s.started_at_ms).bind(3, s.ended_at_ms).bind(4, s.last_seen_ms).bind(5, s.status).bind(6, s.day);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // A skipped conflict update changes no row and so returns false.
    return db.changes() > 0;
}

std::expected<std::optional<bool>, std::string> report_session_imported(Database& db, std::string_view id) {
    auto st = db.prepare("SELECT imported FROM report_sessions WHERE id=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row gives an empty optional, which differs from a row whose imported value is 0.
    if (!*row) return std::optional<bool>();
    if (st->column_type(0) != SQLITE_INTEGER) return std::unexpected(column_type_error(*st, 0, "imported"));
    // Only the value 1 counts as imported; any other integer reads as false.
    return std::optional<bool>(st->int64(0) == 1);
}

}  // namespace kestrova
