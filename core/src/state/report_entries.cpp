#include "state/report_entries.h"

#include <sqlite3.h>

#include "base/time.h"
#include "state/column_errors.h"

namespace kestrova {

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
        case JobState::Canceled: return job.route_note == kAutoPrintOffNote ? "stored" : "canceled";
    }
    return "pending";
}

std::expected<void, std::string> upsert_report_entry(Database& db, std::string_view session_id, const Job& job) {
    std::int64_t copies = job.copies >= 2 ? job.copies : 1;
    std::string day = local_day(job.finished_at_ms.value_or(job.created_at_ms));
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
    return db.run("UPDATE report_entries SET status='completed', updated_at_ms=?1 WHERE id=?2 AND status='unknown'",
                  now, id);
}

std::expected<TodayCounts, std::string> day_report_counts(Database& db, std::string_view day) {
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

}  // namespace kestrova
