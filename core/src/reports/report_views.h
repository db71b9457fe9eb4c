#pragma once
// The print-report views of the console: sheet counts per working session or
// per local day, one page at a time, with today's counts and the running
// session beside them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proto/report.h"

namespace kestrova {

struct AppState;

enum class ReportView { Sessions, Daily };
inline constexpr std::string_view kReportViewNames[] = {"sessions", "daily"};

// At most this many rows a page.
inline constexpr std::uint32_t kMaxReportPageSize = 100;

// One page of a view. A page of 0 is served as page 1; a page size of 0 as 1
// and above 100 as 100; the answer echoes the values used. All statements run
// under one hold of the database lock, so no writer lands between them.
std::expected<PrintReports, std::string> get_print_reports(AppState& state, ReportView view, std::uint32_t page,
                                                           std::uint32_t page_size);

std::string write_print_reports_json(const PrintReports& reports);

}  // namespace kestrova
