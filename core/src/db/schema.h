#pragma once
#include <expected>
#include <string>

#include "db/database.h"

namespace kestrova {

// The main script (pragmas, settings, roles, devices, jobs, event tables) and
// the jobs migrations. Idempotent; run outside a transaction at every start.
std::expected<void, std::string> run_main_schema(Database& db);

// The report tables, their indexes, the marking of sessions that an earlier
// run left open, and the report migration. Run inside the caller's transaction.
std::expected<void, std::string> run_report_schema(Database& db);

}  // namespace kestrova
