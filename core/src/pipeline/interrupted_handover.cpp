/*
 * Settles jobs that an earlier run left in `spooling`, one role at a time.
 * settle_interrupted_handovers copies the job ids and their first-Incoming times out of the lanes'
 * interrupted_handovers map. It drops entries whose job is gone or no longer spooling, then calls
 * settle for each job of the role. settle asks the print backend what CUPS holds for the job. It
 * then keeps waiting, hands the photo over again, ends the job, or marks it accepted. Each of
 * these stores the row, and all but waiting remove the map entry.
 */
#include "pipeline/interrupted_handover.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"
#include "pipeline/print_thread.h"
#include "print/cups_ipp.h"
#include "state/app_state.h"
#include "state/job_log.h"
#include "state/lanes.h"
#include "state/recovery.h"

namespace kestrova {

namespace {

// Signed, so it compares with the stored int64 times and with the 0 that marks an Incoming clock
// not yet started.
std::int64_t now_i64() { return static_cast<std::int64_t>(now_ms()); }

void forget(AppState& st, const std::string& job_id) {
    // Dropping the entry ends this job's follow-up; when the lanes lock fails, the entry stays and
    // the next pass asks CUPS again.
    if (auto lanes = st.lanes.lock()) (*lanes)->interrupted_handovers.erase(job_id);
}

void log_outcome(AppState& st, const Job& job, const std::string& what) {
    append_job_log(st.data_dir, fmt::format("[PRINT RESULT] job {} · client {} · interrupted hand-over: {}",
                                            escape_log_field(job.id), escape_log_field(job.client_job_id), what));
}

// The photo waits to be handed over again, as if it had never been placed.
// The row goes first, naming `ticket` as withdrawn by us; then an empty job
// is cancelled (`cancel_it`: one no row names is the leftovers' sweep's),
// while one our own cancel already ended is left as it is.
void hand_over_again(AppState& st, Job job, const std::optional<std::string>& ticket, bool cancel_it) {
    job = waiting_to_be_handed_over_again(std::move(job));
    job.withdrawn_ticket = ticket;
    log_outcome(st, job,
                !ticket ? std::string("CUPS holds no document of it; the photo is handed over again")
                : cancel_it
                    ? fmt::format("CUPS job {} holds no document; cancelled, the photo is handed over again",
                                  escape_log_field(*ticket))
                    : fmt::format("CUPS job {} was cancelled by the assistant; the photo is handed over again",
                                  escape_log_field(*ticket)));
    store_print_result(st, job, JobState::Spooling);
    forget(st, job.id);
    // cancel_it is false only from the Canceled case, where CUPS has already ended the job; NoJob
    // passes no ticket, so nothing is withdrawn.
    if (ticket && cancel_it) (void)st.print_backend->withdraw_sheet(*ticket);
}

// A job that ends here, before any watcher follows it.
void end_here(AppState& st, Job job, JobState state, std::string_view error, const std::string& what) {
    job.state = state;
    job.error = std::string(error);
    // Clears the waiting note the Silent case may have set, so a finished job does not keep it.
    job.route_note.reset();
    job.finished_at_ms = now_i64();
    log_outcome(st, job, what);
    store_print_result(st, job, JobState::Spooling);
    forget(st, job.id);
}

void settle(AppState& st, Job job, std::int64_t incoming_since) {
    using K = InterruptedHandover::Kind;
    const InterruptedHandover found = st.print_backend->interrupted_handover(job.spooler_ticket, job.id);
    const std::int64_t now = now_i64();
    switch (found.kind) {
        case K::Silent: {
            const std::string note = interrupted_handover_note(job.role);
            // The row is written only when the note changes, so repeated passes while CUPS is
            // silent store nothing new.
            if (job.route_note != note) {
                job.route_note = note;
                store_print_result(st, job, JobState::Spooling);
            }
            // Resetting to 0 restarts any Incoming grace, which then counts again from the next
            // Incoming answer.
            if (auto lanes = st.lanes.lock()) (*lanes)->interrupted_handovers[job.id] = 0;
            return;
        }
        case K::Incoming: {
            // CUPS may still be reading what reached its socket before the stop.
            if (incoming_since == 0) {
                // The first Incoming answer only starts the clock: with a first answer at 10000
                // ms, the job is handed over again on the first pass at or after 10000 ms plus
                // kIncomingGrace.
                if (auto lanes = st.lanes.lock()) (*lanes)->interrupted_handovers[job.id] = now;
                return;
            }
            // Within the grace nothing is written and the entry keeps its start time.
            if (elapsed_ms(now, incoming_since) < kIncomingGrace.count()) return;
            hand_over_again(st, std::move(job), found.ticket, true);
            return;
        }
        case K::Empty: hand_over_again(st, std::move(job), found.ticket, true); return;
        case K::NoJob: hand_over_again(st, std::move(job), std::nullopt, true); return;
        case K::Canceled:
            // Ours when the row names it (a crash between our cancel and the
            // row): nothing printed, and the photo goes again, its job
            // already cancelled. Anyone else's is the operator's will.
            if (job.withdrawn_ticket && job.withdrawn_ticket == found.ticket) {
                hand_over_again(st, std::move(job), found.ticket, false);
                return;
            }
            job.spooler_ticket = found.ticket;
            // An empty queue keeps the printed device name already on the job.
            if (!found.queue.empty()) job.printed_device_name = found.queue;
            if (job.may_have_printed) {
                end_here(st, std::move(job), JobState::UnknownAfterSend, kCanceledMayHavePrintedMessage,
                         "cancelled in CUPS after it may have printed; unknownAfterSend");
            } else {
                end_here(st, std::move(job), JobState::Canceled, kCanceledMessage, "cancelled in CUPS; canceled");
            }
            return;
        case K::Unknown:
            end_here(st, std::move(job), JobState::UnknownAfterSend, kInterruptedHandoverNote,
                     "CUPS does not know its job; unknownAfterSend");
            return;
        case K::Holds: {
            job.state = JobState::SpoolerAccepted;
            job.spooler_ticket = found.ticket;
            // With no queue from CUPS, the device the job was routed to stands as the printed one.
            job.printed_device_name = found.queue.empty() ? job.device_name : found.queue;
            job.route_note.reset();
            job.error.reset();
            job.finished_at_ms = now;
            {
                auto mem = st.state.lock();
                // If the state cannot be locked, nothing is stored and the entry stays, so the
                // next pass asks again.
                if (!mem) return;
                const RoleBinding* b = find_binding((*mem)->roles, job.role);
                // Geometry comes from the role's current binding, or a default Geometry when the
                // role has none.
                job.printed_geometry = b ? b->geometry : Geometry{};
            }
            log_outcome(st, job,
                        fmt::format("CUPS job {} holds it; followed as accepted", escape_log_field(found.ticket)));
            store_print_result(st, job, JobState::Spooling);
            forget(st, job.id);
            return;
        }
    }
}

}  // namespace

std::string interrupted_handover_note(Role role) {
    return fmt::format("{}: Asisten berhenti saat menyerahkan foto ini ke CUPS; cetakannya diperiksa begitu CUPS "
                       "menjawab lagi",
                       role_label(role));
}

void settle_interrupted_handovers(AppState& st, Role role) {
    std::vector<std::pair<std::string, std::int64_t>> ids;
    if (auto lanes = st.lanes.lock()) {
        if ((*lanes)->interrupted_handovers.empty()) return;
        // The pairs are copied so the lanes lock is released before the state lock is taken and
        // CUPS is asked.
        ids.assign((*lanes)->interrupted_handovers.begin(), (*lanes)->interrupted_handovers.end());
    }
    std::vector<std::pair<Job, std::int64_t>> due;
    {
        auto mem = st.state.lock();
        if (!mem) return;
        for (const auto& [id, incoming_since] : ids) {
            auto it = std::find_if((*mem)->jobs.begin(), (*mem)->jobs.end(), [&](const Job& j) { return j.id == id; });
            // Entries of any role, not only `role`, are dropped here; the lanes lock is taken
            // while the state lock is held.
            if (it == (*mem)->jobs.end() || it->state != JobState::Spooling) {
                // Settled meanwhile (cancelled in the console, say): nothing left to ask.
                if (auto lanes = st.lanes.lock()) (*lanes)->interrupted_handovers.erase(id);
                continue;
            }
            if (it->role == role) due.emplace_back(*it, incoming_since);
        }
    }
    // Runs after the state lock is released, because settle takes the state lock itself in the
    // Holds case.
    for (auto& [job, incoming_since] : due) settle(st, std::move(job), incoming_since);
}

}  // namespace kestrova
