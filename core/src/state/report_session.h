#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "proto/report.h"

namespace kestrova {

struct AppState;

// Opens this run's report session: creates and migrates the report tables,
// marks sessions left open by an earlier run as interrupted (ending at their
// last heartbeat) and inserts the new "open" row, all in one transaction.
std::expected<void, std::string> open_report_session(AppState& state);

// Refreshes the current session's last_seen_ms; with close, also ends it.
// A session that is no longer open is left as it is.
std::expected<void, std::string> touch_report_session(AppState& state, bool close);

// Forever: every 15 s, refresh the session; failures go to standard error.
void report_heartbeat_thread(std::shared_ptr<AppState> state);

// ---- report_sessions as the report views, the export and the import see it.
// Every function below runs on a connection whose lock the caller holds.

// A `report_sessions` row as it is exchanged between computers.
struct StoredReportSession {
    std::string id;
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> ended_at_ms;
    std::int64_t last_seen_ms = 0;
    std::string status;
    std::string day;
};

// One row of a view statement: id, start, end or null, day, status, then the
// sheets completed, failed, canceled, unknown, pending, spooled and stored.
std::expected<ReportRow, std::string> report_row_from_statement(const Statement& st);

// The sessions view: one session's row, how many sessions there are, and one
// page, newest start first (then the greater id).
std::expected<ReportRow, std::string> session_report_row(Database& db, std::string_view session_id);
std::expected<std::int64_t, std::string> count_report_sessions(Database& db);
std::expected<std::vector<ReportRow>, std::string> session_report_page(Database& db, std::uint32_t limit,
                                                                        std::uint64_t offset);

// Sessions plus entries: the number of records of an export.
std::expected<std::int64_t, std::string> count_report_records(Database& db);
// Every session, oldest start first (then by id).
std::expected<void, std::string> each_report_session(Database& db,
                                                     const std::function<void(const StoredReportSession&)>& fn);

// Writes a session that came in through a file (marked imported): inserts a
// new id; brings an imported row up to date when the line was seen later.
// True when a row changed.
std::expected<bool, std::string> store_imported_session(Database& db, const StoredReportSession& session);
// Whether a session exists and came in through a file: none when there is no such row.
std::expected<std::optional<bool>, std::string> report_session_imported(Database& db, std::string_view id);

}  // namespace kestrova
