#pragma once
// This run's report session: opened with the state, refreshed by a heartbeat
// while the program runs, closed when it ends.

#include <expected>
#include <string>
#include <string_view>

#include "db/database.h"

namespace kestrova {

// Creates and migrates the report tables, marks sessions left open by an
// earlier run as interrupted (ending at their last heartbeat) and inserts the
// session `id` as "open", all in one transaction on a connection whose lock
// the caller holds.
std::expected<void, std::string> open_report_session(Database& db, std::string_view id);

// Refreshes the session's last heartbeat under the database lock; with close,
// also ends it. A session that is no longer open is left as it is.
std::expected<void, std::string> touch_report_session(GuardedDatabase& db, std::string_view id, bool close);

// Forever: every 15 s, refresh the session; failures go to standard error.
// The caller keeps `db` alive for as long as the thread runs.
void report_heartbeat_thread(GuardedDatabase& db, std::string id);

}  // namespace kestrova
