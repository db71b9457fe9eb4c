/*
 * Answers routing questions from the in-memory roles and jobs. route_context gathers, at one
 * moment, whether each role can print and whether it is busy, and route_job reads that context to
 * place one pending job or give its wait note. Pinned jobs are judged against their own role's
 * binding and a busy flag that ignores accepted sheets. Automatic jobs go to main first, alternate
 * while both roles are idle, and overflow to the second role when it may take them.
 */
#include "pipeline/routing.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "print/cups_backend.h"
#include "print/spooler_status.h"
#include "state/app_state.h"
#include "state/snapshot.h"

namespace kestrova {

bool is_pending_job(const Job& job) { return job.state == JobState::Queued || job.state == JobState::WaitingPrinter; }

// Returns positions into jobs, e.g. pending jobs created at 100 (copy 2), at 100 (copy 1) and at
// 50 come out as 50, then 100 copy 1, then 100 copy 2.
std::vector<std::size_t> pending_jobs_in_order(const std::vector<Job>& jobs) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (is_pending_job(jobs[i])) out.push_back(i);
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
        const Job& x = jobs[a];
        const Job& y = jobs[b];
        if (x.created_at_ms != y.created_at_ms) return x.created_at_ms < y.created_at_ms;
        return x.copy_index < y.copy_index;
    });
    return out;
}

namespace {

// Why a bound role whose health lets it print takes no job now: a sheet sent
// to it would only be refused, or would not reach the print system.
std::optional<std::string> held_note(Role role, const RoleBinding& b) {
    // When both hold, a refusing queue is named ahead of a silent print system.
    if (attention_refuses_jobs(b.attention)) return refusing_jobs_note(role, b.device_name);
    if (spooler_silent(b.attention)) return spooler_silent_note(role);
    return std::nullopt;
}

}  // namespace

bool role_can_print(const std::vector<RoleBinding>& bindings, Role role) {
    const RoleBinding* b = find_binding(bindings, role);
    // Needs a binding, no health reason that blocks printing and no held note; lacking any one of
    // these, the role cannot print.
    return b && !health_block_reason(b->health) && !held_note(role, *b);
}

std::string refusing_jobs_note(Role role, std::string_view queue) {
    return fmt::format("{}: {}", role_label(role), attention_refusing_jobs(queue).message);
}

std::string spooler_silent_note(Role role) {
    return fmt::format("{}: {}", role_label(role), attention_spooler_silent().message);
}

namespace {

// The job is on the role, or on the role's queue under either role (`b`).
bool on_role(const Job& job, Role role, const RoleBinding* b) {
    // Matches on the device the job was printed on, else its own device name; with no binding only
    // the job's role counts.
    return job.role == role || (b && job.printed_device_name.value_or(job.device_name) == b->device_name);
}

}  // namespace

bool role_busy(const MemoryState& state, Role role, bool count_accepted) {
    const RoleBinding* b = find_binding(state.roles, role);
    for (const auto& job : state.jobs) {
        // Sheets being rendered or spooled always count; sheets already accepted by CUPS count
        // only when asked.
        const bool working = job.state == JobState::Rendering || job.state == JobState::Spooling ||
                             (count_accepted && job.state == JobState::SpoolerAccepted);
        if (working && on_role(job, role, b)) return true;
    }
    return false;
}

bool queue_paused(const RoleBinding& binding) {
    if (binding.attention && binding.attention->code == "paused") return true;
    // An offline queue counts as paused unless it is offline because it refuses jobs, in which
    // case it takes none instead of holding them.
    return binding.health.kind == RoleHealth::Kind::Offline && !queue_refuses_jobs(binding.health);
}

BusyWhy role_busy_why(const MemoryState& state, Role role) {
    if (role_busy(state, role, false)) return BusyWhy::Printing;
    const RoleBinding* b = find_binding(state.roles, role);
    bool accepted = false;
    bool all_held = true;
    for (const auto& job : state.jobs) {
        if (job.state != JobState::SpoolerAccepted || !on_role(job, role, b)) continue;
        accepted = true;
        // A single accepted sheet without a held note makes the answer Printing unless the queue
        // is paused, e.g. one held and one unheld sheet on a running queue.
        all_held = all_held && job.error && is_held_note(*job.error);
    }
    if (!accepted) return BusyWhy::Printing;
    // A paused queue wins over held sheets: QueuePaused is returned whether or not the sheets
    // carry held notes.
    if (b && queue_paused(*b)) return BusyWhy::QueuePaused;
    return all_held ? BusyWhy::SheetHeld : BusyWhy::Printing;
}

RouteContext route_context(const MemoryState& state) {
    RouteContext c;
    c.overflow_blocked = overflow_blocked_reason(state.roles);
    c.main_can_print = role_can_print(state.roles, Role::Main);
    c.second_can_print = role_can_print(state.roles, Role::Second);
    c.main_bound = find_binding(state.roles, Role::Main) != nullptr;
    c.overflow = state.overflow;
    // Sharing is active only when both roles can print, the operator turned it on and nothing
    // blocks it; otherwise the busy flags ignore accepted sheets and both reasons stay Printing.
    c.overflow_active = c.main_can_print && c.second_can_print && c.overflow && !c.overflow_blocked;
    c.main_busy_pinned = role_busy(state, Role::Main, false);
    c.second_busy_pinned = role_busy(state, Role::Second, false);
    if (c.overflow_active) {
        c.main_busy = role_busy(state, Role::Main, true);
        c.second_busy = role_busy(state, Role::Second, true);
        if (c.main_busy) c.main_busy_why = role_busy_why(state, Role::Main);
        if (c.second_busy) c.second_busy_why = role_busy_why(state, Role::Second);
    } else {
        c.main_busy = c.main_busy_pinned;
        c.second_busy = c.second_busy_pinned;
    }
    return c;
}

std::optional<std::string> copy_route_note(const Job& job, Role role, const std::optional<std::string>& note) {
    // Only one sheet of a split copy group qualifies, e.g. copy_index 2, copy_total 3, copies 1
    // gives "Salinan 2 dari 3 · " and the role label, then the note if any.
    if (job.copy_total >= 2 && job.copy_index >= 1 && job.copies == 1) {
        std::string text = fmt::format("Salinan {} dari {} · {}", job.copy_index, job.copy_total, role_label(role));
        if (note) text = fmt::format("{} · {}", text, *note);
        return text;
    }
    return note;
}

bool second_takes_auto(const RouteContext& ctx) {
    // Uses the operator's setting rather than overflow_active, so this holds even while either
    // role cannot print.
    return !ctx.main_bound || (ctx.overflow && !ctx.overflow_blocked);
}

StoppedJobRoute stopped_job_route(const MemoryState& state, Role role, bool holds) {
    const RouteContext ctx = route_context(state);
    // A second role outside automatic routing takes only jobs pinned to it, whatever its stopped
    // jobs.
    if (role == Role::Second && !second_takes_auto(ctx)) return StoppedJobRoute::PinnedOnly;
    // Accepted sheets count as a printer's work only while overflow is active.
    if (holds && ctx.overflow_active) return StoppedJobRoute::Elsewhere;
    return StoppedJobRoute::Here;
}

namespace {

// The note of an automatic job while both printers are busy and the queue is
// shared: what keeps each printer from taking it, when one of them prints
// nothing now.
std::string both_busy_note(const RouteContext& ctx) {
    const BusyWhy main = ctx.main_busy_why;
    const BusyWhy second = ctx.second_busy_why;
    auto named = [](std::string_view note, Role first) {
        const Role other = first == Role::Main ? Role::Second : Role::Main;
        return fmt::format(fmt::runtime(note), role_label(first), role_label(other));
    };
    if (main == second) {
        if (main == BusyWhy::SheetHeld) return std::string(kBothHeldNote);
        if (main == BusyWhy::QueuePaused) return std::string(kBothPausedNote);
        return std::string(kBothBusyNote);
    }
    // The two differ: the one that is held, else the paused one, is named first.
    for (Role r : {Role::Main, Role::Second}) {
        const BusyWhy mine = ctx.busy_why(r);
        const BusyWhy other = ctx.busy_why(r == Role::Main ? Role::Second : Role::Main);
        if (mine == BusyWhy::SheetHeld)
            return named(other == BusyWhy::QueuePaused ? kHeldAndPausedNote : kSheetHeldNote, r);
    }
    // Neither role is held and the reasons differ, so one is paused and the other is printing; the
    // paused one is named first.
    return named(kQueuePausedNote, main == BusyWhy::QueuePaused ? Role::Main : Role::Second);
}

}  // namespace

std::string busy_note_or_default(const std::optional<std::string>& overflow_blocked) {
    return overflow_blocked.value_or(fmt::format(fmt::runtime(kRoleBusyNote), role_label(Role::Main)));
}

RouteDecision route_job(const std::vector<RoleBinding>& bindings, const RouteContext& ctx,
                        std::optional<Role> last_auto_role, const Job& job) {
    auto place = [&](Role r, std::optional<std::string> note) {
        return RouteDecision::place(r, copy_route_note(job, r, note));
    };

    // Pinned jobs never move: an unbound, blocked, held or busy role makes the job wait with a
    // note naming that role.
    if (job.target != JobTarget::Auto) {
        const Role r = job.target == JobTarget::Main ? Role::Main : Role::Second;
        const RoleBinding* b = find_binding(bindings, r);
        if (!b) return RouteDecision::wait(fmt::format(fmt::runtime(kAwaitingRoleNote), role_label(r)));
        if (auto reason = job_block_reason(b->health))
            return RouteDecision::wait(fmt::format("{}: {}", role_label(r), *reason));
        // Sent now, the sheet would only be refused or go unanswered.
        if (auto held = held_note(r, *b)) return RouteDecision::wait(std::move(*held));
        // Checks the busy flag that ignores accepted sheets, so a sheet sitting in CUPS does not
        // keep a pinned job waiting.
        if (ctx.busy_pinned(r)) return RouteDecision::wait(fmt::format(fmt::runtime(kRoleBusyNote), role_label(r)));
        return place(r, std::nullopt);
    }

    const bool second_usable = second_takes_auto(ctx);
    if (ctx.main_can_print) {
        if (second_usable && ctx.second_can_print && !ctx.main_busy && !ctx.second_busy) {
            // Alternates while both roles are idle: after an automatic job went to main, this one
            // goes to the second role; after any other or none, it goes to main.
            if (last_auto_role == Role::Main) return place(Role::Second, std::string(kSharedTurnNote));
            return place(Role::Main, std::nullopt);
        }
        if (!ctx.main_busy) return place(Role::Main, std::nullopt);
        if (!ctx.second_can_print)
            return RouteDecision::wait(fmt::format(fmt::runtime(kRoleBusyNote), role_label(Role::Main)));
        if (second_usable && !ctx.second_busy)
            return place(Role::Second, std::string(kMainBusyNote));
        if (second_usable) return RouteDecision::wait(both_busy_note(ctx));
        // Here the second role can print but is not usable: sharing is off, or it is on but
        // blocked, and the blocking reason becomes the note.
        if (!ctx.overflow) return RouteDecision::wait(std::string(kSharingOffNote));
        return RouteDecision::wait(busy_note_or_default(ctx.overflow_blocked));
    }

    if (ctx.second_can_print && second_usable) {
        if (!ctx.second_busy) return place(Role::Second, std::string(kMainNotReadyNote));
        return RouteDecision::wait(fmt::format(fmt::runtime(kRoleBusyNote), role_label(Role::Second)));
    }
    // Neither role can take the job: main's block or held note is given first, then a silent print
    // system on the second role, else the note that main is awaited.
    if (const RoleBinding* main = find_binding(bindings, Role::Main)) {
        if (auto reason = job_block_reason(main->health))
            return RouteDecision::wait(fmt::format("{}: {}", role_label(Role::Main), *reason));
        if (auto held = held_note(Role::Main, *main)) return RouteDecision::wait(std::move(*held));
    }
    // No main printer, and the second one cannot be reached either.
    if (const RoleBinding* second = find_binding(bindings, Role::Second); second && spooler_silent(second->attention))
        return RouteDecision::wait(spooler_silent_note(Role::Second));
    return RouteDecision::wait(std::string(kAwaitingMainNote));
}

}  // namespace kestrova
