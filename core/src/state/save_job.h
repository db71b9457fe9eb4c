#pragma once
// Storing one job's change: its `jobs` row and its report entry, together.
//
// Every change of a job's state that is not part of a larger write goes
// through `save_job`: the print threads' and the result watchers' results
// and the console's job commands. The in-memory job list is never touched
// here; callers apply the change in memory after it is stored.

#include <expected>
#include <string>
#include <string_view>

#include "db/database.h"
#include "proto/job.h"

namespace kestrova {

struct AppState;

inline constexpr std::string_view kJobRowMissing = "Cetakan tidak ditemukan; perubahan dibatalkan";

// Rewrites the job's row (JSON, photo path, change time) and its report
// entry on a connection whose lock the caller holds, inside the caller's
// transaction. A row that is not there gives kJobRowMissing; a database
// failure gives its text. The caller rolls back on failure.
std::expected<void, std::string> update_job_row(Database& db, std::string_view session_id, const Job& job);

// Stores the job in one transaction under the database lock and raises the
// reports revision after the commit. "database lock poisoned", kJobRowMissing
// or the database's text on failure (everything rolled back).
std::expected<void, std::string> save_job(AppState& state, const Job& job);

// As save_job, unless the process has begun to stop (AppState::stopping):
// then nothing is stored and the answer is false. The flag is read under the
// database lock, which the exit takes and keeps, so a change stored here is
// complete before the exit and none is stored once the stop has begun.
std::expected<bool, std::string> save_job_unless_stopping(AppState& state, const Job& job);

}  // namespace kestrova
