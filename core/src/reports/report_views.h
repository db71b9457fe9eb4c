#pragma once
// The print-report views of the console: sheet counts per working session or
// per local day, one page at a time, with today's counts and the running
// session beside them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/database.h"
#include "proto/report.h"

namespace kestrova {


// At most this many rows a page.
inline constexpr std::uint32_t kMaxReportPageSize = 100;

// One page of a view, beside today's counts and the row of the running
// session `current_session_id`. A page of 0 is served as page 1; a page size
// of 0 as 1 and above 100 as 100; the answer echoes the values used. The
// caller holds the database lock for the whole call, so no writer lands
// between its statements.
std::expected<PrintReports, std::string> get_print_reports(Database& db, std::string_view current_session_id,
                                                           ReportView view, std::uint32_t page,
                                                           std::uint32_t page_size);
// The same, with the database lock taken here for the whole call.
std::expected<PrintReports, std::string> get_print_reports(GuardedDatabase& db, std::string_view current_session_id,
                                                           ReportView view, std::uint32_t page,
                                                           std::uint32_t page_size);

std::string write_print_reports_json(const PrintReports& reports);

}  // namespace kestrova
