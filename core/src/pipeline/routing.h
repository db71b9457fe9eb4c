#pragma once
// Routing decides, for one waiting job, on which printer role it is placed
// now or why it waits, with a note in the operator's words.
//
// A job whose target names a role is pinned to it and never moved. A job
// with target `auto` goes to the main printer, overflows to the second one
// while the main one is busy or cannot print, and alternates between the two
// when both are idle and overflow is active. A role whose queue refuses new
// jobs cannot print: its pinned jobs wait, saying why, until it accepts again.
// Nor can any role while the print system does not answer: every job waits,
// saying so, until the attention probe finds it answering again. An
// automatic job that waits while the queue is shared names a printer whose
// only work prints nothing now (a sheet held in CUPS, a paused queue), so
// nobody reads "both printers are printing" at two idle printers.
// Nothing here changes state: the print scheduler calls these functions on
// the in-memory state it holds locked.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/job.h"
#include "print/cups_backend.h"
#include "proto/role.h"

namespace kestrova {

struct MemoryState;

// Why a busy role takes no automatic job while the queue is shared, for the
// note of a job that waits: it is printing (or a sheet is being made or
// handed over), or its only work is an accepted sheet that cannot print now:
// held in CUPS, or waiting in the role's paused queue.
enum class BusyWhy : std::uint8_t { Printing, SheetHeld, QueuePaused };

// What routing needs to know about both printers at one moment.
struct RouteContext {
    std::optional<std::string> overflow_blocked;  // why the second printer cannot take overflow
    bool main_can_print = false;
    bool second_can_print = false;
    // Busy, counting accepted sheets while overflow is active.
    bool main_busy = false;
    bool second_busy = false;
    // Busy, never counting accepted sheets (for pinned jobs).
    bool main_busy_pinned = false;
    bool second_busy_pinned = false;
    // Why each busy role is busy (Printing when it is not).
    BusyWhy main_busy_why = BusyWhy::Printing;
    BusyWhy second_busy_why = BusyWhy::Printing;
    bool main_bound = false;
    bool overflow = false;  // the operator's setting
    bool overflow_active = false;

    bool can_print(Role r) const { return r == Role::Main ? main_can_print : second_can_print; }
    bool busy(Role r) const { return r == Role::Main ? main_busy : second_busy; }
    bool busy_pinned(Role r) const { return r == Role::Main ? main_busy_pinned : second_busy_pinned; }
    BusyWhy busy_why(Role r) const { return r == Role::Main ? main_busy_why : second_busy_why; }
    // Marks a role busy in both senses, with a sheet on its way.
    void mark_busy(Role r) {
        (r == Role::Main ? main_busy : second_busy) = true;
        (r == Role::Main ? main_busy_pinned : second_busy_pinned) = true;
        (r == Role::Main ? main_busy_why : second_busy_why) = BusyWhy::Printing;
    }
    bool operator==(const RouteContext&) const = default;
};

struct RouteDecision {
    enum class Kind { Wait, Place };
    Kind kind = Kind::Wait;
    Role role = Role::Main;           // where it is placed
    std::optional<std::string> note;  // always present for a wait

    static RouteDecision wait(std::string note) { return {Kind::Wait, Role::Main, std::move(note)}; }
    static RouteDecision place(Role r, std::optional<std::string> note) { return {Kind::Place, r, std::move(note)}; }
    bool operator==(const RouteDecision&) const = default;
};

// queued or waitingPrinter.
bool is_pending_job(const Job& job);

// Positions in the job list of the pending jobs, oldest first by
// `createdAtMs`, then by `copyIndex`; equal keys keep their list order.
std::vector<std::size_t> pending_jobs_in_order(const std::vector<Job>& jobs);

// The first binding with the role exists, its health does not stop printing,
// its queue does not refuse jobs and the print system answers.
bool role_can_print(const std::vector<RoleBinding>& bindings, Role role);

// "{role label}: {why}", the wait note of a job whose role's queue refuses
// new jobs; `queue` is that queue, named in the command that lets it accept
// jobs again.
std::string refusing_jobs_note(Role role, std::string_view queue);

// "{role label}: {why}", the wait note of a job held while the print system
// does not answer.
std::string spooler_silent_note(Role role);

// Some job is rendering or spooling (or accepted, when counted) on the role,
// or on the role's queue under either role.
bool role_busy(const MemoryState& state, Role role, bool count_accepted);

// Why the role is busy counting accepted sheets (role_busy with
// count_accepted): Printing unless every job that makes it so is an accepted
// sheet that cannot print now, in its paused queue (QueuePaused) or held in
// CUPS (SheetHeld, every one of them held).
BusyWhy role_busy_why(const MemoryState& state, Role role);

// Whether the binding's queue is paused (disabled) in CUPS: its sheets wait
// there until it is resumed. A queue refusing jobs is not: it takes none.
bool queue_paused(const RoleBinding& binding);

RouteContext route_context(const MemoryState& state);

RouteDecision route_job(const std::vector<RoleBinding>& bindings, const RouteContext& ctx,
                        std::optional<Role> last_auto_role, const Job& job);

// Whether automatic jobs may go to the second printer at all: when no main
// printer is bound, or while sharing is on and nothing blocks it.
bool second_takes_auto(const RouteContext& ctx);

// Where routing sends new sheets for `role` while its queue holds stopped
// jobs; `holds`: one of them is a sheet of ours still accepted, which counts
// as the printer's work while overflow is active. The printer's text says it.
StoppedJobRoute stopped_job_route(const MemoryState& state, Role role, bool holds);

// "Salinan {i} dari {n} · {role label}" in front of the note for one sheet
// of a split copy group; the note unchanged for any other job.
std::optional<std::string> copy_route_note(const Job& job, Role role, const std::optional<std::string>& note);

std::string busy_note_or_default(const std::optional<std::string>& overflow_blocked);

}  // namespace kestrova
