#pragma once
// The IPP requests the backend sends to the scheduler through libcups: the
// state of one job, and the submission of one finished document.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "print/print_backend.h"
#include "print/print_error.h"

namespace kestrova {

struct IppJobInfo {
    int state = 0;      // IPP job-state: 3 pending ... 7 canceled, 8 aborted, 9 completed
    std::string queue;  // the queue named by job-printer-uri
    std::string name;   // job-name: a sheet of ours is titled with its job's id
    std::optional<int> documents;  // number-of-documents, when the answer gave it
    std::vector<std::string> reasons;  // job-state-reasons, e.g. "job-incoming", "job-hold-until-specified"
    std::string hold_until;            // job-hold-until, e.g. "no-hold", "indefinite"; empty when not given
    bool has_reason(std::string_view r) const;
    // Held though nobody asked: a scheduler killed mid-job reloads it from a
    // control file written while it was still incoming, held with no hold
    // asked for, and the sheet may already have printed. A person's hold
    // (lp -H hold) names its hold.
    bool held_unasked() const;
};

// Get-Job-Attributes of one job. None when the scheduler does not know the
// job (never existed or purged from the history); the text when the
// scheduler could not be asked.
std::expected<std::optional<IppJobInfo>, std::string> ipp_job_info(std::uint32_t job);

// What CUPS's own account says of a sheet whose hand-over ended without
// CUPS's answer (it was silent, restarted, or the assistant stopped or
// crashed meanwhile), read by the job's number and checked by its name.
struct HandoverAccount {
    enum class Kind {
        Silent,    // CUPS does not answer: nothing is settled while it lasts
        Unknown,   // CUPS has no such job, or its number now names another job
        Incoming,  // not finished, no document yet, CUPS still lists it receiving one
        Empty,     // not finished and holding no document, none coming: it never prints
        Holds,     // CUPS has the document, or the job ended printed or aborted
        Canceled,  // cancelled in CUPS: whose cancel it was only the job's row can say
    };
    Kind kind = Kind::Silent;
    std::string detail;  // Silent: why
    std::string queue;   // Holds, Canceled: the queue named by the job
};
// CUPS's document count cannot tell whose cancel ended a job: it reads 0 for
// every ended job whose files CUPS removed (at once with PreserveJobFiles No,
// a day later by default), the operator's `cancel N` of a whole sheet too.
HandoverAccount handover_account(std::uint32_t job, std::string_view title);

// The unfinished jobs of this user titled `title`, on every queue; the text
// when the scheduler could not be asked. How a hand-over that never recorded
// its CUPS job number finds the job CUPS may have made for it.
std::expected<std::vector<std::pair<std::uint32_t, IppJobInfo>>, std::string> unfinished_jobs_titled(
    std::string_view title);

// Asks the scheduler directly (Get-Printer-Attributes on a connection of our
// own, within `answer_limit`) whether it has the queue: true or false when it
// answered, the text when it did not (not running, or silent past the limit).
// The CUPS tools print the same "Invalid destination name" for a queue that
// was removed and for a scheduler they could not reach.
std::expected<bool, std::string> ipp_queue_exists(const std::string& queue, std::chrono::milliseconds answer_limit);

// The jobs of the queue in processing-stopped (IPP job-state 6), oldest
// first: jobs whose filter or printer stopped them, each waiting until
// someone restarts or cancels it while the queue goes on with its other
// jobs. Empty when there is none or the scheduler could not be asked.
std::vector<StoppedJob> stopped_jobs(const std::string& queue);

// One document for the spooler.
struct SubmitRequest {
    std::string queue;
    std::string title;
    std::string format;         // "application/pdf", "image/pwg-raster", ...
    std::string_view document;  // the whole document
    std::int32_t copies = 1;
    std::vector<std::pair<std::string, std::string>> options;  // e.g. {"PageSize", "w288h432"}
    // Told the CUPS job number the moment CUPS created the job, before any
    // of the document goes out; false: it could not be recorded, and the
    // hand-over is given up (the empty job cancelled).
    std::function<bool(std::uint32_t job)> created;
    // Whether the program is stopping: a whole document CUPS has not yet
    // answered for is then left to CUPS rather than waited for.
    std::function<bool()> stopping;
    // Told the CUPS job number just before the submission cancels its own job
    // (a document cut short or held empty, or one CUPS refused), so that the
    // job's row names the cancel as the assistant's before it can happen;
    // false: it could not be recorded, and the job is not cancelled here (an
    // empty job no row names is the leftovers' sweep's).
    std::function<bool(std::uint32_t job)> withdrawing;
};

// How long a job CUPS lists as still receiving its document (job-incoming),
// with no document yet, is given after our connection is gone and CUPS
// answers again, before it is taken for a document that never arrives.
inline constexpr std::chrono::milliseconds kIncomingGrace{10'000};

// Creates the job, sends the document and closes it; gives the CUPS job
// number once CUPS holds the document. What CUPS says settles every end:
// - A job that could not be created is QUEUE_NOT_ACCEPTING when the queue
//   refuses new jobs, else PRINT_OPERATION_FAILED with the scheduler's text;
//   no answer at all is PrintError::no_answer (kSpoolerNoAnswerMessage).
// - CUPS refusing the job for what it is (its format, its size, its
//   attributes, a queue that stopped accepting) cancels it: PRINT_OPERATION_
//   FAILED with CUPS's text, or QUEUE_NOT_ACCEPTING.
// - A document cut short (CUPS silent, the connection broken, a request CUPS
//   could not read whole) cancels the job, confirmed or not (a cut job can
//   never print): PrintError::cut_short, and the photo is handed over again.
// - A whole document left unanswered is waited for while CUPS is silent;
//   once CUPS answers, its job is read by number: with its document (or
//   finished, or cancelled meanwhile by someone else: the result watcher
//   tells that cancel) the sheet is accepted; with none it is cancelled
//   (confirmed or not: it can never print) and cut; a job CUPS no longer knows, or whose
//   number now names a job of another title, is SPOOLER_UNCERTAIN
//   (kSpoolerForgotMessage). A stop before CUPS answers leaves the job in
//   the hand-over: PrintError::left_in_handover with the CUPS job number, for
//   the next start to settle by what CUPS says of it.
std::expected<std::uint32_t, PrintError> submit_document(const SubmitRequest& request);

// Whether an IPP status refuses the job for what it is (its format, size or
// attributes, or a queue that refuses jobs), as opposed to a request that
// CUPS could not read or answer. Only these fail a hand-over begun.
bool refuses_job(int ipp_status);

// For tests: the points of one submission, and a hook run at each. Created:
// the job exists (and is recorded), nothing of its document sent. Written:
// the document's bytes handed to the connection, its end not yet sent.
// Ended: its end went out too, its answer not yet read. Unanswered: that
// answer did not come (or was no answer CUPS gives a whole document), and
// the job is now read by its number. Cut: the document was cut short, its
// job's cancel about to go out. Emptied: once CUPS answered, its job of the
// unanswered document held none, and its cancel is about to go out.
enum class SubmitStep { Created, Written, Ended, Unanswered, Cut, Emptied };
void set_submit_step_hook(std::function<void(SubmitStep)> hook);

// A job of this user that the scheduler holds without any document: one
// created with Create-Job whose document never came.
struct EmptyJob {
    std::uint32_t number = 0;
    std::string title;  // job-name
    bool operator==(const EmptyJob&) const = default;
};

// The not-completed jobs of this user, on every queue, that hold no document;
// the text when the scheduler could not be asked.
std::expected<std::vector<EmptyJob>, std::string> empty_jobs();

// Whether the job is still not completed and still holds no document.
std::expected<bool, std::string> job_still_empty(std::uint32_t job);

// Cancels a job (tests and clean-up); the text when the scheduler refused.
std::expected<void, std::string> cancel_job(std::uint32_t job);

}  // namespace kestrova
