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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "proto/job.h"
#include "proto/report.h"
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

// A `report_entries` row as it is exchanged between computers (the role stays here).
struct StoredReportEntry {
    std::string id;
    std::string session_id;
    std::string status;
    std::int64_t copies = 0;
    std::string day;
    std::int64_t updated_at_ms = 0;
};

// The daily view: how many days have entries, and one page, newest day first.
std::expected<std::int64_t, std::string> count_report_days(Database& db);
std::expected<std::vector<ReportRow>, std::string> day_report_page(Database& db, std::uint32_t limit,
                                                                    std::uint64_t offset);

// Every entry, by id.
std::expected<void, std::string> each_report_entry(Database& db,
                                                   const std::function<void(const StoredReportEntry&)>& fn);

// Writes an entry that came in through a file, under a session that came in
// through one: inserts a new id (without a role); replaces an entry of an
// imported session when the line was updated later. True when a row changed.
std::expected<bool, std::string> store_imported_entry(Database& db, const StoredReportEntry& entry);

}  // namespace kestrova
