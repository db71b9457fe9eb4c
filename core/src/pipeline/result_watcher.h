#pragma once
// The result watchers: one per printer role, each following the sheets of
// its role that the print system accepted (spoolerAccepted) until the print
// system reports an end, and storing that end as the job's final state:
// completed, canceled or unknownAfterSend (never failed: a sheet the printer
// aborted may still have come out). A job that has vanished from the queue
// counts as ended after 20 s; one whose number CUPS now gives to a job of
// another name (CUPS forgot ours in a crash) at once; a sheet CUPS leaves
// unanswered for 10 minutes in a row, counted from the first unanswered
// look, too. A job CUPS holds without its document, or one a cancel of the
// assistant's own ended (its row names that CUPS job as withdrawn), is
// handed over again; any other cancel is the operator's: canceled, or
// unknownAfterSend for a sheet told it may already have come out.
//
// While doing so each watcher measures its printer's pace: a completed
// sheet is timed from the later of its own acceptance and the end of the
// previous job on the same printer, per copy; a sheet whose time spans a
// pause or a refusal of its queue, or a time the queue held a stopped job,
// is not counted (the stopped job itself, once restarted and completed,
// included). The last eight samples of a role give the pace the snapshot
// shows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/job.h"
#include "proto/role.h"

namespace kestrova {

struct AppState;
struct LaneState;

inline constexpr std::int64_t kGoneAfterMs = 20000;
inline constexpr std::int64_t kNoAnswerAfterMs = 600000;
inline constexpr const char* kGoneMessage =
    "Cetakan sudah tidak ada di antrean printer komputer, dan hasilnya tidak tercatat. Periksa hasil cetak sebelum "
    "mencetak ulang.";
inline constexpr const char* kNoAnswerMessage = "Printer tidak melaporkan hasil cetakan ini. Periksa keluaran printer.";

// What is asked about one accepted job.
struct SpoolerQuery {
    std::string job_id;
    std::string ticket;
    std::string queue;
    Geometry geometry;
};

// None when the job lacks its ticket, printed queue or printed geometry: such
// a job is not followed.
std::optional<SpoolerQuery> spooled_job_query(const Job& job);

// The pace sample of a job whose final state was just stored (its
// finishedAtMs is when): removes its acceptance time, moves the role's last
// finish, and for a completed job adds (finish − max(previous finish,
// acceptance)) / copies when above 0 and its queue was not seen stopped
// since the later of those two. A job accepted before this run (without an
// acceptance time) changes nothing.
void record_pace_sample(LaneState& lanes, const Job& job);

// One pass of the watcher of a role.
void result_watcher_pass(AppState& state, Role role);

// Forever: every 1 s, one pass.
void result_watcher_thread(std::shared_ptr<AppState> state, Role role);

}  // namespace kestrova
