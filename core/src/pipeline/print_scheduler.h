#pragma once
// The print scheduler: the one place where a queued job moves toward a
// printer.
//
// A tick, every 0.3 s and under the transition lock from start to end:
//   1. hides jobs that finished (completed, canceled) more than 20 s ago;
//   2. while overflow is active, splits multi-copy auto jobs into one-copy
//      jobs of one copy group, so both printers share the copies;
//   3. routes every waiting job (routing.h), applying wait notes and
//      placements in memory first;
//   4. picks, per role, the first placed job for hand-over (state spooling);
//   5. stores the routing changes;
//   6. stores each hand-over and only then starts its print thread; a
//      hand-over that cannot be stored goes back to waitingPrinter.
// A role whose queue refuses new jobs gets no job (routing.h); one its queue
// refuses all the same comes back from its print thread to wait again.
// Once the process has begun to stop (AppState::stopping) nothing more is
// handed over: a tick then does nothing, and a hand-over placed by a tick
// the stop overtook is not stored (the flag is read under the database lock
// of the `spooling` write) and goes back to waiting. The jobs wait, as
// stored, for the next start; a print thread already started goes on.
// The state lock and the database lock are each held briefly and never
// nested; a tick sees no job change made halfway by anyone else.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/job.h"
#include "proto/role.h"
#include "state/device_store.h"

namespace kestrova {

struct AppState;

// What one print thread receives: the job already in state spooling, the
// role's binding as it was at hand-over (none when the role had none), and
// the shared state.
struct PrintTask {
    Job job;
    std::optional<RoleBinding> binding;
    std::shared_ptr<AppState> state;
    // The job as it waited before this placement: what it goes back to when
    // the queue refuses it before taking anything.
    std::optional<Job> unplaced;
    // Held until the thread has stored the outcome: a stop waits for it
    // (AppState::handovers). Last, so it ends before the state it points into.
    std::shared_ptr<void> handover_claim;
};

// Starts the thread of one hand-over; false when no thread could be made.
using PrintTaskStarter = std::function<bool(PrintTask)>;

// The starter of the product: a detached thread running print_thread.
bool start_print_thread(PrintTask task);

inline constexpr std::int64_t kFinishedJobShownMs = 20000;
inline constexpr std::string_view kQueueWarningPrefix = "Penyimpanan antrean: ";
inline constexpr std::string_view kSplitStoredStateMissing = "Lembar salinan tersimpan tetapi state tidak ditemukan";
inline constexpr std::string_view kHandoverNotStoredNote =
    "Cetakan belum dikirim karena antrean tidak dapat disimpan. Periksa ruang disk.";
inline constexpr std::string_view kHandoverNotStoredWarning =
    "Cetakan belum dikirim. Periksa ruang dan akses penyimpanan agar antrean dapat dilanjutkan.";
inline constexpr std::string_view kSplitDeviceId = kCopySplitDeviceId;

// now − since, never below 0 and saturating at the largest value.
inline std::int64_t elapsed_ms(std::int64_t now, std::int64_t since) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(now, since, &d)) return since < 0 ? INT64_MAX : 0;
    return d < 0 ? 0 : d;
}

// "Penyimpanan pengiriman {role label}: ".
std::string handover_warning_prefix(Role role);

// One tick. An error ends the scheduler thread: "state poisoned" when the
// state lock is found poisoned while routing, "failed to spawn thread" when
// a print thread cannot be created. A poisoned transition lock skips the tick.
std::expected<void, std::string> scheduler_tick(const std::shared_ptr<AppState>& state,
                                               const PrintTaskStarter& start = start_print_thread);

// Every 0.3 s, one tick. Ends (with the text on standard error) when a tick
// fails.
void print_scheduler_thread(std::shared_ptr<AppState> state);

}  // namespace kestrova
