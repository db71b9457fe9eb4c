#pragma once
// The print thread of one handed-over sheet, and the storage of print
// results.
//
// A print thread asks the backend to render and submit its job's sheet,
// writes a "[PRINT JOB]" block (what was asked, what was resolved, what
// happened) to the job log and to standard error, records when the print
// system accepted the sheet for the printer's pace, and stores the outcome:
// spoolerAccepted with its ticket, failed, or unknownAfterSend when the sheet
// may have reached the print system without proof. A sheet its queue refused
// because the queue takes no new jobs was not sent at all: the job waits
// again as it did before its placement, and the role takes no job until the
// attention probe finds the queue accepting again. So does a sheet the print
// system did not answer before any of it reached CUPS (no queue list, no
// connection, no answer to the job's creation): every role then takes no job
// until the probe finds the print system answering, and the job is handed
// over once then. A sheet that may have reached CUPS keeps its honest outcome
// (failed, or unknownAfterSend).
//
// store_print_result is also how the result watchers store a final state. It
// never gives up: a result that cannot be written keeps a warning and is
// tried again every 2 s until it is stored, or until the job is no longer in
// the state the result expects (then it is dropped without a word).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/print_backend.h"
#include "proto/job.h"
#include "pipeline/print_scheduler.h"

namespace kestrova {

inline constexpr std::string_view kNoBindingMessage = "Printer tidak lagi tersedia";
inline constexpr std::string_view kResultNotStoredWarning =
    "Hasil cetak belum bisa disimpan. Periksa ruang dan akses penyimpanan; periksa keluaran printer sebelum mencetak "
    "ulang.";
inline constexpr std::chrono::milliseconds kResultRetry{2000};

// "Penyimpanan hasil {role label}: ".
std::string result_warning_prefix(Role role);

// The thread body: runs until the result is stored or dropped.
void print_thread(PrintTask task);

// The "[PRINT WARNING]" (and strip) lines of a job on a sheet.
std::vector<std::string> print_warning_lines(const Job& job, const Geometry& sheet,
                                             const std::optional<PrintReport>& report);

// The "[PRINT JOB]" block without its timing line: what the job asked for,
// what the binding resolved to, the report of the render and the result.
std::string print_job_block(const Job& job, const RoleBinding& binding,
                            const std::expected<PrintOutcome, PrintError>& result);

// The job as it is stored after its hand-over at `now` (started at `start`).
Job handed_over_job(const Job& job, const std::expected<PrintOutcome, PrintError>& result, std::int64_t start,
                    std::int64_t now);

// The job of a task whose queue refused it unsent: waiting again, in its
// place (its creation time is kept), with why.
Job refused_job_waits_again(const PrintTask& task);

// The job of a task the print system did not answer before anything of it
// was sent: waiting again, in its place, saying that CUPS does not answer.
Job unanswered_job_waits_again(const PrintTask& task);

// How many hand-overs of one job's sheet in a row CUPS may cut short before
// the job fails instead of waiting to be handed over again.
inline constexpr int kMaxHandoverCuts = 5;

// The error of a job whose sheet CUPS cut short `cuts` times in a row; the
// last cut's detail after it.
std::string cut_too_often_message(int cuts, const std::string& detail);

// The job of a task whose document CUPS cut short, its CUPS job cancelled or
// empty: waiting again, in its place, to be handed over once more.
Job cut_job_waits_again(const PrintTask& task);

// Records the print system's job number on the row (and in memory) of the
// job being handed over, while it is still spooling: after a crash from here
// on, the start's recovery and the leftovers' sweep find the number there.
// False when the row could not be stored.
bool record_spooler_ticket(AppState& state, const std::string& job_id, const std::string& ticket);

// Records on the row (and in memory) of the job being handed over, while it
// is still spooling, that the hand-over is about to cancel the print
// system's job `ticket` itself: a crash after the cancel leaves the row
// naming it, and the next start reads that job's cancel as the assistant's
// own, never the operator's. False when the row could not be stored (the
// hand-over then cancels nothing).
bool record_withdrawn_ticket(AppState& state, const std::string& job_id, const std::string& ticket);

// The job as it waits to be handed over again after its sheet was found
// never to print (its CUPS job holds no document): nothing of that hand-over
// stays on it (ticket, printed queue and geometry, report, finish time,
// error, note).
Job waiting_to_be_handed_over_again(Job job);

// Stores `job` provided the in-memory job with its id is still in
// `expected` (and, for spoolerAccepted, has the same ticket: `ticket`, or
// the job's own): transition lock, database, then memory. Retries every
// `retry` while storing fails.
void store_print_result(AppState& state, const Job& job, JobState expected,
                        std::chrono::milliseconds retry = kResultRetry,
                        const std::optional<std::string>& ticket = std::nullopt);

}  // namespace kestrova
