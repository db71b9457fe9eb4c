#pragma once
// The status snapshot the console shows, and the push that sends it to the
// console's windows whenever it changed.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/role.h"
#include "proto/snapshot.h"

namespace kestrova {

struct AppState;

// A paired tablet counts as online when it was seen at most this long ago
// (a last-seen time in the future counts as online).
inline constexpr std::int64_t kDeviceOnlineMs = 15000;
bool device_online(std::int64_t now_ms, std::int64_t last_seen_ms);

// The snapshot of the moment, a deep copy sharing nothing with the state.
// Marks each paired device online or not in the state itself. Holds the state
// lock throughout (callers must not hold it) and, inside it, the today-count
// lock and then the lane lock; takes no database lock. A poisoned state lock
// answers "state poisoned"; a poisoned today-count or lane lock only empties
// that part.
std::expected<AppSnapshot, std::string> build_snapshot(AppState& state);

// Each job's JSON text, newest first, as a snapshot hands them out.
using JobTexts = std::vector<std::shared_ptr<const std::string>>;

// The snapshot in two pieces: the record without its jobs, and each job's
// JSON text, newest first. A job's text is shared and never changes: while the
// job stays the same, every snapshot hands out the very same string; while the
// queue stays the same, the very same list.
struct SnapshotParts {
    AppSnapshot rest;  // `jobs` left empty
    std::shared_ptr<const JobTexts> jobs;
    // The whole JSON text, as `write_snapshot_json` writes the full record.
    std::string text() const;
};

// Each job's JSON text as the snapshot last wrote it, kept with the copy of the
// job it was written from: a job still equal to its copy is not written again.
// `order` lists the entries in the order of the latest snapshot's queue, so
// that a queue that only grew at the front or lost a job is matched without
// looking ids up; `pass` marks the entries that snapshot used, so that those
// of jobs that left the queue can be dropped. `list` is the latest
// snapshot's list of texts, for the queue's revision `list_revision`.
struct JobTextCache {
    struct Entry {
        Job job;
        std::shared_ptr<const std::string> text;
        std::uint64_t pass = 0;
        std::size_t position = 0;  // in `order`
    };
    std::unordered_map<std::string, Entry> by_id;
    std::vector<Entry*> order;
    std::uint64_t pass = 0;
    std::shared_ptr<const JobTexts> list;
    std::uint64_t list_revision = 0;
};

// The snapshot of the moment, like `build_snapshot`, in pieces. Only the jobs
// that are new or changed since the last call are written (outside the state
// lock); the others reuse the text kept in `AppState::job_texts`, so the cost
// follows the number of changed jobs, not the length of the queue. A queue
// whose revision did not move since the latest snapshot is not looked at: its
// list is handed out again, at the same cost whatever its length. Same locks
// and errors as `build_snapshot`, plus the job-text lock, a leaf, taken inside
// the state lock and alone.
std::expected<SnapshotParts, std::string> snapshot_parts(AppState& state);

// `snapshot_parts` in its two holds of the job-text cache, apart so that
// tests can run several builds side by side. `start_snapshot` copies what
// it needs under the state lock and takes the texts the cache holds (the
// whole list when the queue did not change); `finish_snapshot` writes the new
// or changed jobs with no lock held, then files them in the cache.
struct SnapshotDraft {
    SnapshotParts parts;                                // `jobs` set only when the list was reused
    JobTexts texts;                                     // those of `changed` still missing
    std::vector<std::pair<std::size_t, Job>> changed;  // position in the queue, copy of the job
    std::vector<JobTextCache::Entry*> entries;          // by position in the queue
    std::uint64_t pass = 0;                             // 0: the cache was not used
    std::uint64_t queue_revision = 0;
};
std::expected<SnapshotDraft, std::string> start_snapshot(AppState& state);
SnapshotParts finish_snapshot(AppState& state, SnapshotDraft draft);

// The snapshot's JSON text: the text of `snapshot_parts`.
std::expected<std::string, std::string> snapshot_json(AppState& state);

// Why the second printer cannot take jobs from the first: no binding for one
// of the roles or both, both roles on the same queue, or sheets that differ (by more
// than 1 mm in sheet or printable size, or in borderless printing). None when
// sharing is possible, whether or not the overflow setting is on.
std::optional<OverflowBlock> overflow_block(const std::vector<RoleBinding>& bindings);
// The same reason in the operator's words (the text names the role without a
// printer, or both sheets).
std::optional<std::string> overflow_blocked_reason(const std::vector<RoleBinding>& bindings);

// The notes of an automatic job placed on the second printer (routing).
inline constexpr std::string_view kSharedTurnNote = "Antrean dibagi ke printer kedua";
inline constexpr std::string_view kMainBusyNote = "Printer utama sibuk — dialihkan ke printer kedua";
inline constexpr std::string_view kMainNotReadyNote = "Printer utama belum siap — dikerjakan printer kedua";

// The notes of a job that waits (routing). kAwaitingRoleNote and
// kRoleBusyNote take a role label; an automatic job with no printer at all
// waits with kAwaitingMainNote.
inline constexpr std::string_view kAwaitingRoleNote = "Menunggu {} dipilih";
inline constexpr std::string_view kAwaitingMainNote = "Menunggu printer utama dipilih";
inline constexpr std::string_view kRoleBusyNote = "{} sedang memproses cetakan";
inline constexpr std::string_view kBothBusyNote = "Kedua printer sedang memproses cetakan";
inline constexpr std::string_view kSharingOffNote = "Menunggu printer utama — pembagian antrean dimatikan";
// The notes of an automatic job that waits, while the queue is shared, on a
// printer that prints nothing now: its sheet is held in CUPS, or its queue is
// paused. The first three take the label of the role they name, then the
// other role's.
inline constexpr std::string_view kSheetHeldNote = "Cetakan di {} ditahan di antrean CUPS; {} sedang memproses cetakan";
inline constexpr std::string_view kQueuePausedNote = "Antrean {} dijeda di CUPS; {} sedang memproses cetakan";
inline constexpr std::string_view kHeldAndPausedNote = "Cetakan di {} ditahan di antrean CUPS; antrean {} dijeda di CUPS";
inline constexpr std::string_view kBothHeldNote = "Cetakan di kedua printer ditahan di antrean CUPS";
inline constexpr std::string_view kBothPausedNote = "Antrean kedua printer dijeda di CUPS";

// What a route note reports, when it is one the console words itself: the
// note of a job held while the print system does not answer ("{role label}:
// " and the spoolerSilent attention's text), one of the notes above, the
// sharing block's reason (overflow_blocked_reason) of an automatic job that
// waits for a busy main printer, or "{role label}: " and why that printer
// takes no job (gone from the computer, settings the driver refused, a queue
// refusing new jobs). None for any other note, a split copy's included.
std::optional<RouteReason> route_note_reason(const std::optional<std::string>& note);

// Sends a named event with its JSON payload to every console window.
using EmitFn = std::function<void(std::string_view event, std::string_view json)>;

// The push's memory: the JSON text it sent last (empty at start, so the first
// pass always sends), and the pieces it was made of.
class SnapshotPush {
public:
    // One pass: refresh today's counts, build the snapshot and send it as the
    // event "snapshot" when its JSON text differs from the last one sent. A
    // failed send is not retried: the text stays remembered. Answers false
    // when the state lock is poisoned.
    bool pass(AppState& state, const EmitFn& emit);
    const std::string& last_sent() const { return last_; }

private:
    std::string last_;
    std::shared_ptr<const JobTexts> last_jobs_;
    std::string last_rest_;
};

// Every 0.3 s, one pass. Ends, with the text on standard error, only when
// the state lock is poisoned.
void snapshot_thread(std::shared_ptr<AppState> state, const EmitFn& emit);

}  // namespace kestrova
