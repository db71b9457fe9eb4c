#pragma once
#include <expected>
#include <memory>
#include <string>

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

}  // namespace kestrova
