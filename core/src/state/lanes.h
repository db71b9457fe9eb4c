#pragma once
// Printer pace, behind the lane lock of the shared state.
//
// The print thread records when the print system accepted each sheet; the
// result watcher of a role turns an accepted sheet's end into a duration and
// keeps the last few per role; the snapshot shows their mean per role.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "proto/role.h"
#include "proto/snapshot.h"

namespace kestrova {

// How many sheet durations a role keeps.
inline constexpr std::size_t kLaneSamplesKept = 8;

struct LaneState {
    // Job id to the time (ms) the print system accepted its sheet.
    std::unordered_map<std::string, std::int64_t> accepted_at;
    // Per role (indexed by Role): the finish time of its last followed job, 0 at start.
    std::array<std::int64_t, 2> last_finish_ms{};
    // Per role: the last measured sheet durations in ms, oldest first.
    std::array<std::deque<std::int64_t>, 2> sheet_durations;
    // Per queue, from the attention probe: whether it was stopped (disabled,
    // refusing jobs or holding a stopped job) at the last look, and the last
    // time it was seen stopped, counting the first look that found it going
    // again.
    struct QueueStop {
        bool stopped = false;
        std::int64_t last_ms = 0;
    };
    std::unordered_map<std::string, QueueStop> queue_stops;
    // Job id to how many hand-overs of its sheet in a row CUPS cut short
    // (kept for this run only): past a few the job fails instead of trying again.
    std::unordered_map<std::string, int> handover_cuts;
    // Job id to the time (ms) CUPS first left a look at its accepted sheet
    // unanswered, while it stays silent; an answer removes it.
    std::unordered_map<std::string, std::int64_t> silent_since;
    // Jobs the last run left in the hand-over (stored `spooling` at start):
    // no print thread of this run has them; what CUPS says of their job
    // settles each (pipeline/interrupted_handover.h). The value: when CUPS,
    // answering, was first seen still receiving the job's document, else 0.
    std::unordered_map<std::string, std::int64_t> interrupted_handovers;
};

// What one probe saw of a queue at `now_ms`.
void note_queue_stop(LaneState& lanes, const std::string& queue, bool stopped, std::int64_t now_ms);

// Whether the queue was seen stopped at `since_ms` or later.
bool queue_stopped_since(const LaneState& lanes, const std::string& queue, std::int64_t since_ms);

// Appends a sheet duration to the role's samples, dropping the oldest when
// kLaneSamplesKept are already kept.
void add_sheet_duration(LaneState& lanes, Role role, std::int64_t ms);

// The role's pace: the mean of its samples (truncated), none without samples.
LaneMetrics lane_metrics(const LaneState& lanes, Role role);

}  // namespace kestrova
