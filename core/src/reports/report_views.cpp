/*
 * Builds one page of the console's print-report view. The inputs are clamped first; then four
 * reads run in a fixed order: the running session's row, today's counts, the total row count, and
 * the page's rows. The first database failure is returned as its text, and nothing partial is
 * returned. The GuardedDatabase overload takes the lock once and hands the held connection to the
 * Database overload, so all four reads see the same data. write_print_reports_json turns the
 * result into JSON.
 */
#include "reports/report_views.h"

#include <algorithm>

#include "base/time.h"
#include "json/json.h"
#include "reports/report_store.h"

namespace kestrova {

std::expected<PrintReports, std::string> get_print_reports(Database& conn, std::string_view current_session_id,
                                                           ReportView view, std::uint32_t page,
                                                           std::uint32_t page_size) {
    PrintReports out;
    out.page = page == 0 ? 1 : page;
    // For example, a page size of 250 becomes 100 and a size of 0 becomes 1; out keeps the values
    // actually used, so the answer echoes them.
    out.page_size = page_size == 0 ? 1 : std::min(page_size, kMaxReportPageSize);
    out.current_session_id = std::string(current_session_id);

    auto current = session_report_row(conn, current_session_id);
    if (!current) return std::unexpected(current.error());
    out.current = std::move(*current);

    // Today is the local day of the current clock, not a day taken from the request.
    auto today = day_report_counts(conn, local_day(static_cast<std::int64_t>(now_ms())));
    if (!today) return std::unexpected(today.error());
    out.today = std::move(*today);

    auto total = view == ReportView::Sessions ? count_report_sessions(conn) : count_report_days(conn);
    if (!total) return std::unexpected(total.error());
    out.total_rows = *total;

    // For example, page 3 with size 20 gives offset 40. The cast comes before the multiplication,
    // so a huge page number times 100 does not wrap in 32 bits.
    std::uint64_t offset = static_cast<std::uint64_t>(out.page - 1) * out.page_size;
    auto rows = view == ReportView::Sessions ? session_report_page(conn, out.page_size, offset)
                                             : day_report_page(conn, out.page_size, offset);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
    return out;
}

std::expected<PrintReports, std::string> get_print_reports(GuardedDatabase& db, std::string_view current_session_id,
                                                           ReportView view, std::uint32_t page,
                                                           std::uint32_t page_size) {
    auto conn = db.lock();
    if (!conn) return std::unexpected(conn.error());
    // The lock stays held until the inner call returns, covering every statement.
    return get_print_reports(***conn, current_session_id, view, page, page_size);
}

std::string write_print_reports_json(const PrintReports& reports) {
    std::string out;
    json::Writer w(out);
    write_print_reports(w, reports);
    return out;
}

}  // namespace kestrova
