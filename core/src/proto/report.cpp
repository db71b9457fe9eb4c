#include "proto/report.h"

namespace kestrova {

void write_report_row(json::Writer& w, const ReportRow& r) {
    w.begin_object()
        .member("id", r.id)
        .member("startedAtMs", r.started_at_ms)
        .member("endedAtMs", r.ended_at_ms)
        .member("day", r.day)
        .member("status", r.status)
        .member("completed", r.completed)
        .member("failed", r.failed)
        .member("canceled", r.canceled)
        .member("unknown", r.unknown)
        .member("pending", r.pending)
        .member("spooled", r.spooled)
        .member("stored", r.stored)
        .end_object();
}

void write_print_reports(json::Writer& w, const PrintReports& p) {
    w.begin_object().member("currentSessionId", p.current_session_id).key("today");
    write_today_counts(w, p.today);
    w.key("current");
    write_report_row(w, p.current);
    w.key("rows").begin_array();
    for (const auto& r : p.rows) write_report_row(w, r);
    w.end_array().member("totalRows", p.total_rows).member("page", p.page).member("pageSize", p.page_size).end_object();
}

}  // namespace kestrova
