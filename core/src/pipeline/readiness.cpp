#include "pipeline/readiness.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <thread>

#include "base/run_every.h"
#include "base/time.h"
#include "print/cups_backend.h"
#include "proto/job.h"
#include "state/app_state.h"
#include "state/lanes.h"
#include "pipeline/role_config.h"
#include "pipeline/routing.h"
#include "state/job_store.h"

namespace kestrova {

std::string_view to_text(StepOutcome o) {
    switch (o) {
        case StepOutcome::Ok: return "ok";
        case StepOutcome::Warn: return "warn";
        case StepOutcome::Fail: return "fail";
        case StepOutcome::Timeout: return "timeout";
    }
    return "fail";
}

namespace {

std::string readiness_text(const RoleHealth& health) {
    switch (health.kind) {
        case RoleHealth::Kind::Ok:
        case RoleHealth::Kind::NeedsReview: return "siap";
        case RoleHealth::Kind::Missing:
        case RoleHealth::Kind::DevmodeStale: return health_block_reason(health).value_or("");
        case RoleHealth::Kind::Offline:
            if (queue_refuses_jobs(health))
                return fmt::format("{} — cetakan menunggu sampai antrian menerima cetakan lagi", health.detail);
            return fmt::format("{} — cetakan tetap dikirim ke antrean sistem", health.detail);
    }
    return "siap";
}

// Re-reads one binding and stores it, adding its line to `result`.
std::expected<void, std::string> refresh_one(AppState& state, const RoleBinding& before, RefreshResult& result) {
    auto label = role_label(before.role);
    // The print system is asked with no lock held.
    auto refreshed = state.print_backend->refresh_binding(before);
    if (!refreshed) {
        result.lines.push_back(fmt::format("{}: {}", label, refreshed.error().message));
        result.outcome = StepOutcome::Fail;
        result.spooler_silent = result.spooler_silent || refreshed.error().unanswered;
        return {};
    }
    const RoleBinding& next = *refreshed;
    if (next.health.kind != RoleHealth::Kind::Ok && result.outcome != StepOutcome::Fail)
        result.outcome = StepOutcome::Warn;
    result.lines.push_back(fmt::format("{}: {}", label, readiness_text(next.health)));

    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    bool still_same = false;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        still_same = role_binding_eq(find_binding((*mem)->roles, before.role), &before);
    }
    // A role configured or released meanwhile keeps what the operator chose.
    if (still_same) {
        if (auto r = update_role_binding(state, next); !r) return std::unexpected(r.error());
    }
    return {};
}

}  // namespace

std::expected<RefreshResult, std::string> refresh_role_bindings(AppState& state) {
    std::vector<RoleBinding> bindings;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        bindings = (*mem)->roles;
    }
    RefreshResult result;
    for (const auto& before : bindings) {
        // The print system is one: a silent one is waited for once.
        if (result.spooler_silent) {
            result.lines.push_back(spooler_silent_line(before.role));
            continue;
        }
        if (auto r = refresh_one(state, before, result); !r) return std::unexpected(r.error());
    }
    return result;
}

std::string spooler_silent_line(Role role) { return fmt::format("{}: {}", role_label(role), kSpoolerNoAnswerMessage); }

namespace {

// Whether the probe found the queue stopped for the pace: disabled, refusing
// jobs, or holding a job the print system stopped. The queue goes on with its
// other jobs then, but the stopped one waits for someone to restart it, and
// that wait is no more the printer's pace than a pause is.
bool queue_stopped(const QueueProbe& probe) {
    if (spooler_silent(probe.attention)) return true;
    if (probe.queue_health && probe.queue_health->kind == RoleHealth::Kind::Offline) return true;
    return probe.attention && (probe.attention->code == "paused" || probe.attention->code == "jobStopped" ||
                               attention_refuses_jobs(probe.attention));
}

// The stopped jobs' text, worded for where routing sends new sheets now. A
// stopped sheet of ours is still accepted, so it keeps the printer busy while
// overflow is active; one that is not ours (the calibration sheet, another
// program's job) does not, and routing still sends sheets there.
PrinterAttention stopped_jobs_attention(const MemoryState& mem, Role role, const std::string& queue,
                                        const std::vector<StoppedJob>& jobs) {
    std::vector<std::uint32_t> numbers;
    std::vector<std::uint32_t> ours;
    for (const auto& stopped : jobs) {
        numbers.push_back(stopped.number);
        const std::string ticket = std::to_string(stopped.number);
        for (const auto& job : mem.jobs) {
            if (job.state != JobState::SpoolerAccepted || job.printed_device_name.value_or(job.device_name) != queue)
                continue;
            if (job.spooler_ticket == ticket || job.id == stopped.title) {
                ours.push_back(stopped.number);
                break;
            }
        }
    }
    return attention_stopped_jobs(numbers, stopped_job_route(mem, role, !ours.empty()), ours);
}

}  // namespace

void attention_pass(AppState& state) {
    std::vector<RoleBinding> bindings;
    {
        auto mem = state.state.lock();
        if (!mem) return;
        bindings = (*mem)->roles;
    }
    // Roles whose queue holds stopped jobs, with those jobs.
    struct Stopped {
        Role role;
        std::string queue;
        std::vector<StoppedJob> jobs;
    };
    std::vector<Stopped> stopped;
    // Missing bindings whose queue CUPS lists again: re-read at once.
    std::vector<RoleBinding> back;
    // The print system is one: once it did not answer, the other queues are
    // not asked again in this pass, so a frozen scheduler costs one wait.
    bool silent = false;
    for (const auto& b : bindings) {
        QueueProbe probe = silent ? QueueProbe{attention_spooler_silent(), std::nullopt, {}}
                                  : state.print_backend->probe_queue(b);
        silent = silent || spooler_silent(probe.attention);
        const auto now = static_cast<std::int64_t>(now_ms());
        if (auto lanes = state.lanes.lock()) note_queue_stop(**lanes, b.device_name, queue_stopped(probe), now);
        auto mem = state.state.lock();
        if (!mem) return;
        // A role bound to another queue meanwhile keeps what it has.
        RoleBinding* current = find_binding((*mem)->roles, b.role);
        if (!current || current->device_name != b.device_name) continue;
        // The queue's own state follows the print system at once: a queue
        // paused, refusing, going again or removed. Settings that cannot be
        // read, and a queue coming back, wait for the re-check.
        const bool follows = current->health.kind == RoleHealth::Kind::Ok ||
                             current->health.kind == RoleHealth::Kind::Offline;
        if (probe.queue_health && follows) current->health = *probe.queue_health;
        // A queue CUPS lists again (after it was removed, or after CUPS came
        // back) is re-read now rather than at the next re-check: its saved
        // settings decide its health.
        if (probe.queue_health && probe.queue_health->kind != RoleHealth::Kind::Missing &&
            current->health.kind == RoleHealth::Kind::Missing)
            back.push_back(*current);
        current->attention = probe.attention;
        if (!probe.stopped_jobs.empty()) {
            current->attention = stopped_jobs_attention(**mem, b.role, b.device_name, probe.stopped_jobs);
            stopped.push_back({b.role, b.device_name, probe.stopped_jobs});
        }
    }
    if (!stopped.empty()) {
        // Worded again once the other printer has its new state too. The wording
        // in the loop is not redundant: it keeps a reader between the two locks
        // from seeing the probe's unshared text while nothing has changed.
        auto mem = state.state.lock();
        if (!mem) return;
        for (const auto& s : stopped) {
            RoleBinding* current = find_binding((*mem)->roles, s.role);
            if (current && current->device_name == s.queue && current->attention &&
                current->attention->code == "jobStopped")
                current->attention = stopped_jobs_attention(**mem, s.role, s.queue, s.jobs);
        }
    }
    RefreshResult ignored;
    for (const auto& b : back)
        if (!refresh_one(state, b, ignored)) return;
    // Once CUPS answers, jobs it created for us and never got their document
    // (a Create-Job it read after going silent) are cancelled. A sheet is
    // titled with its job's id; a job whose row records the CUPS job as its
    // ticket sent it whole (CUPS may still be reading it) and is left alone.
    if (!silent) {
        state.print_backend->cancel_leftovers([&](const std::string& title, std::uint32_t number) {
            auto db = state.db.lock();
            if (!db) return false;
            auto row = find_job_row(***db, title);
            if (!row || !row->has_value()) return false;
            auto job = job_from_json((*row)->json);
            return !job || job->spooler_ticket != std::to_string(number);
        });
    }
}

void readiness_thread(std::shared_ptr<AppState> state) {
    run_every(
        std::chrono::seconds(15),
        [&] {
            (void)refresh_role_bindings(*state);
            return true;
        },
        FirstPass::at_once);
}

void attention_thread(std::shared_ptr<AppState> state) {
    run_every(
        std::chrono::seconds(2),
        [&] {
            attention_pass(*state);
            return true;
        },
        FirstPass::at_once);
}

}  // namespace kestrova
