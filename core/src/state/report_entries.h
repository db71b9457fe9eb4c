#pragma once
// Each job's report entry, kept in step with the job's stored state, and the
// counts of one day's sheets read back from the entries.
//
// A job has exactly one row in `report_entries`, keyed by its id. Every
// writer of a `jobs` row rewrites the entry in the same transaction, so the
// reports never disagree with the jobs. The entry belongs to the session that
// received the job, until the job is handed to a printer: then it moves, once,
// to the session that sent it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/database.h"
#include "proto/job.h"
#include "proto/snapshot.h"

namespace kestrova {

// The note a job carries when it was kept without printing because automatic
// printing was off.
inline constexpr std::string_view kAutoPrintOffNote = "Cetak otomatis dimatikan — file disimpan, tidak dicetak";

// The entry status of a job: "pending", "spooled", "completed", "failed",
// "unknown", "stored" (kept without printing) or "canceled".
std::string_view report_entry_status(const Job& job);

// Writes the job's entry on a connection whose lock the caller holds (usually
// inside the caller's transaction). A failure is the database's text; the
// caller then rolls its whole change back.
std::expected<void, std::string> upsert_report_entry(Database& db, std::string_view session_id, const Job& job);

// Marks the entry of job `id` completed at `now`, provided its status is
// "unknown".
std::expected<void, std::string> mark_unknown_report_entry_completed(Database& db, std::string_view id,
                                                                     std::int64_t now);

// The sums of copies of one day's entries by status, and the completed sheets
// per role. The caller holds the connection's lock.
std::expected<TodayCounts, std::string> day_report_counts(Database& db, std::string_view day);

}  // namespace kestrova
