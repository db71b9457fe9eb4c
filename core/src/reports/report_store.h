#pragma once
// The only SQL of the report tables, `report_sessions` and `report_entries`
// (the views join the two, so both live here). Every function runs on a
// connection whose lock the caller holds and opens no transaction of its own:
// the caller decides what is stored together.
//
// A job has exactly one row in `report_entries`, keyed by its id. Every
// writer of a `jobs` row rewrites the entry in the same transaction, so the
// reports never disagree with the jobs. The entry belongs to the session that
// received the job, until the job is handed to a printer: then it moves, once,
// to the session that sent it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "proto/job.h"
#include "proto/report.h"
#include "proto/snapshot.h"

namespace kestrova {

// ---- This run's session.

// Inserts the session `id` as "open", started and last seen at `now`.
std::expected<void, std::string> insert_open_report_session(Database& db, std::string_view id, std::int64_t now);

// Sets the session's last_seen_ms to `now`; with close, also ends it there.
// A session that is no longer open is left as it is.
std::expected<void, std::string> update_report_session_seen(Database& db, std::string_view id, std::int64_t now,
                                                            bool close);

// ---- Each job's entry.

// The note a job carries when it was kept without printing because automatic
// printing was off.
inline constexpr std::string_view kAutoPrintOffNote = "Cetak otomatis dimatikan — file disimpan, tidak dicetak";

// The entry status of a job: "pending", "spooled", "completed", "failed",
// "unknown", "stored" (kept without printing) or "canceled".
std::string_view report_entry_status(const Job& job);

// Writes the job's entry (usually inside the caller's transaction). A failure
// is the database's text; the caller then rolls its whole change back.
std::expected<void, std::string> upsert_report_entry(Database& db, std::string_view session_id, const Job& job);

// Marks the entry of job `id` completed at `now`, provided its status is
// "unknown".
std::expected<void, std::string> mark_unknown_report_entry_completed(Database& db, std::string_view id,
                                                                     std::int64_t now);

// The sums of copies of one day's entries by status, and the completed sheets
// per role.
std::expected<TodayCounts, std::string> day_report_counts(Database& db, std::string_view day);

// ---- The views.

// The sessions view: one session's row, how many sessions there are, and one
// page, newest start first (then the greater id).
std::expected<ReportRow, std::string> session_report_row(Database& db, std::string_view session_id);
std::expected<std::int64_t, std::string> count_report_sessions(Database& db);
std::expected<std::vector<ReportRow>, std::string> session_report_page(Database& db, std::uint32_t limit,
                                                                        std::uint64_t offset);

// The daily view: how many days have entries, and one page, newest day first.
std::expected<std::int64_t, std::string> count_report_days(Database& db);
std::expected<std::vector<ReportRow>, std::string> day_report_page(Database& db, std::uint32_t limit,
                                                                    std::uint64_t offset);

// ---- The rows as they are exchanged between computers.

// A `report_sessions` row.
struct StoredReportSession {
    std::string id;
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> ended_at_ms;
    std::int64_t last_seen_ms = 0;
    std::string status;
    std::string day;
};

// A `report_entries` row (the role stays here).
struct StoredReportEntry {
    std::string id;
    std::string session_id;
    std::string status;
    std::int64_t copies = 0;
    std::string day;
    std::int64_t updated_at_ms = 0;
};

// Sessions plus entries: the number of records of an export.
std::expected<std::int64_t, std::string> count_report_records(Database& db);
// Every session, oldest start first (then by id).
std::expected<void, std::string> each_report_session(Database& db,
                                                     const std::function<void(const StoredReportSession&)>& fn);
// Every entry, by id.
std::expected<void, std::string> each_report_entry(Database& db,
                                                   const std::function<void(const StoredReportEntry&)>& fn);

// The writes of one import, each statement prepared once for all its lines.
// Lives inside the caller's transaction and hold of the database lock.
class ImportedReportWriter {
public:
    static std::expected<ImportedReportWriter, std::string> prepare(Database& db);

    // Writes a session that came in through a file (marked imported): inserts
    // a new id; brings an imported row up to date when the line was seen
    // later. True when a row changed.
    std::expected<bool, std::string> store_session(const StoredReportSession& session);

    // Whether a session exists and came in through a file: none when there is
    // no such row.
    std::expected<std::optional<bool>, std::string> session_imported(std::string_view id);

    // Writes an entry that came in through a file, under a session that came
    // in through one: inserts a new id (without a role); replaces an entry of
    // an imported session when the line was updated later. True when a row
    // changed.
    std::expected<bool, std::string> store_entry(const StoredReportEntry& entry);

private:
    ImportedReportWriter(Database& db, Statement&& session_insert, Statement&& session_update, Statement&& imported,
                         Statement&& entry_insert, Statement&& entry_update)
        : db_(&db),
          session_insert_(std::move(session_insert)),
          session_update_(std::move(session_update)),
          imported_(std::move(imported)),
          entry_insert_(std::move(entry_insert)),
          entry_update_(std::move(entry_update)) {}

    Database* db_;
    Statement session_insert_;
    Statement session_update_;
    Statement imported_;
    Statement entry_insert_;
    Statement entry_update_;
};

}  // namespace kestrova
