/*
 * Writes the print-report records as JSON. Two constant tables pair each JSON key with a ReportRow
 * or PrintReports member, and each public writer hands its record and table to
 * fields::write_record. PrintReports nests write_today_counts for `today`, and write_report_row
 * for `current` and for each entry of `rows`, so a row looks the same inside a page as on its own.
 */
#include "proto/report.h"

#include "proto/fields.h"

namespace kestrova {

namespace {

using fields::field;
using fields::Record;
using fields::Records;

// Only writers are given for these fields, so this file writes reports but never reads them back.
constexpr auto kReportRowTable = fields::table(
    "struct ReportRow", field("id", &ReportRow::id), field("startedAtMs", &ReportRow::started_at_ms),
    field("endedAtMs", &ReportRow::ended_at_ms), field("day", &ReportRow::day), field("status", &ReportRow::status),
    field("completed", &ReportRow::completed), field("failed", &ReportRow::failed),
    field("canceled", &ReportRow::canceled), field("unknown", &ReportRow::unknown),
    field("pending", &ReportRow::pending), field("spooled", &ReportRow::spooled), field("stored", &ReportRow::stored));

// `rows` goes out as an array of row objects through Records, and `today` reuses the snapshot's
// TodayCounts writer.
constexpr auto kPrintReportsTable = fields::table(
    "struct PrintReports", field("currentSessionId", &PrintReports::current_session_id),
    field<Record<write_today_counts>>("today", &PrintReports::today),
    field<Record<write_report_row>>("current", &PrintReports::current),
    field<Records<write_report_row>>("rows", &PrintReports::rows), field("totalRows", &PrintReports::total_rows),
    field("page", &PrintReports::page), field("pageSize", &PrintReports::page_size));

}  // namespace

void write_report_row(json::Writer& w, const ReportRow& r) { fields::write_record(w, r, kReportRowTable); }

void write_print_reports(json::Writer& w, const PrintReports& p) { fields::write_record(w, p, kPrintReportsTable); }

}  // namespace kestrova
