#pragma once
// The records of the print-report views: one row per working session or per
// local day, and the answer of one page of a view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "proto/snapshot.h"

namespace kestrova {

// The two views: one row per working session, or per local day.
enum class ReportView { Sessions, Daily };
inline constexpr std::string_view kReportViewNames[] = {"sessions", "daily"};

// Sheet counts (sums of copies) of one session or one day, by entry status.
struct ReportRow {
    std::string id;  // the session id, or the day
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> ended_at_ms;
    std::string day;
    std::string status;  // "open", "closed", "interrupted", or "daily"
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    std::int64_t canceled = 0;
    std::int64_t unknown = 0;
    std::int64_t pending = 0;
    std::int64_t spooled = 0;
    std::int64_t stored = 0;
    bool operator==(const ReportRow&) const = default;
};

struct PrintReports {
    std::string current_session_id;
    TodayCounts today;
    ReportRow current;
    std::vector<ReportRow> rows;
    std::int64_t total_rows = 0;
    std::uint32_t page = 1;
    std::uint32_t page_size = 1;
};

void write_report_row(json::Writer& w, const ReportRow& r);
void write_print_reports(json::Writer& w, const PrintReports& p);

}  // namespace kestrova
