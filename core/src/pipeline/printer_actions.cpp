/*
 * Runs the console's slow printer work on the blocking pool: the four-step refresh (addresses,
 * queues, role bindings, paired tablets) and one role's calibration sheet. Each refresh step is
 * timed, and the queue step decides whether the bindings step asks the backend or marks every
 * bound role as unanswered without waiting again. Only the bindings step's error aborts the
 * refresh; the other steps report trouble through their outcome and reason.
 */
#include "pipeline/printer_actions.h"

#include <fmt/format.h>

#include <chrono>

#include "discovery/local_addresses.h"
#include "print/print_error.h"
#include "print/print_backend.h"
#include "state/app_state.h"
#include "state/snapshot.h"

namespace kestrova {

namespace {

// A value outside the three listed kinds falls back to the Ethernet label.
std::string_view kind_label(LinkKind k) {
    switch (k) {
        case LinkKind::Wifi: return "Wi-Fi";
        case LinkKind::Ethernet: return "Ethernet";
        case LinkKind::Virtual: return "Virtual";
    }
    return "Ethernet";
}

// Runs one step and measures it with a monotonic clock.
template <class F>
RefreshStep timed(std::string id, std::string label, F&& body) {
    // The id and label are set before the body runs, so bodies fill only outcome, detail and
    // reason; steady_clock keeps wall-clock changes out of took_ms.
    RefreshStep step{std::move(id), std::move(label)};
    auto start = std::chrono::steady_clock::now();
    body(step);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    step.took_ms = static_cast<std::uint64_t>(took.count());
    return step;
}

}  // namespace

std::expected<std::vector<RefreshStep>, std::string> refresh_all_blocking(AppState& state) {
    std::vector<RefreshStep> steps;
    steps.push_back(timed("adapters", "Alamat jaringan", [&](RefreshStep& s) {
        auto addresses = local_addresses();
        std::string detail;
        // Builds "ip (kind)" entries joined by ", ", with no separator before the first.
        for (const auto& a : addresses)
            detail += fmt::format("{}{} ({})", detail.empty() ? "" : ", ", a.ip, kind_label(a.kind));
        s.outcome = addresses.empty() ? StepOutcome::Fail : StepOutcome::Ok;
        s.detail = addresses.empty() ? "Tidak ada alamat yang bisa dipakai" : detail;
        if (addresses.empty()) s.reason = kRefreshNoAddress;
        // Addresses are stored even when empty; a poisoned state lock skips the store but the step
        // still reports.
        if (auto mem = state.state.lock()) (*mem)->server.addresses = std::move(addresses);
    }));
    // One short question first: a print system that does not answer is told
    // at once, and no step waits for it again.
    bool answers = true;
    steps.push_back(timed("queues", "Antrian printer", [&](RefreshStep& s) {
        answers = state.print_backend->spooler_answers();
        std::expected<std::vector<QueueInfo>, PrintError> queues =
            std::unexpected(PrintError::no_answer(kExecFailed, kSpoolerNoAnswerMessage));
        // When spooler_answers() is false, queues keeps the prepared no-answer error and
        // list_queues is never called.
        if (answers) queues = state.print_backend->list_queues();
        if (!queues) {
            // A listing that fails as unanswered also turns answers false, so the bindings step
            // skips the backend too.
            answers = answers && !queues.error().unanswered;
            s.outcome = StepOutcome::Fail;
            s.detail = answers ? queues.error().message : kSpoolerNoAnswerMessage;
            s.reason = answers ? kRefreshNoQueues : kRefreshSpoolerSilent;
            return;
        }
        s.detail = fmt::format("{} antrian terdeteksi", queues->size());
        s.outcome = queues->empty() ? StepOutcome::Warn : StepOutcome::Ok;
        if (queues->empty()) s.reason = kRefreshNoQueues;
    }));
    std::string failure;
    steps.push_back(timed("roles", "Setelan driver", [&](RefreshStep& s) {
        RefreshResult refreshed;
        if (answers) {
            auto r = refresh_role_bindings(state);
            if (!r) {
                failure = r.error();
                return;
            }
            refreshed = std::move(*r);
        } else if (auto mem = state.state.lock()) {
            for (const auto& b : (*mem)->roles) refreshed.lines.push_back(spooler_silent_line(b.role));
            refreshed.outcome = StepOutcome::Fail;
            refreshed.spooler_silent = true;
        }
        if (refreshed.lines.empty()) {
            s.detail = "Belum ada printer yang dipilih";
            s.outcome = StepOutcome::Warn;
            s.reason = kRefreshNoRoleBound;
            return;
        }
        for (const auto& line : refreshed.lines) s.detail += (s.detail.empty() ? "" : " · ") + line;
        s.outcome = refreshed.outcome;
        // Silence takes precedence over role trouble as the reason, even though both give a non-Ok
        // outcome.
        if (refreshed.spooler_silent) {
            s.reason = kRefreshSpoolerSilent;
        } else if (refreshed.outcome != StepOutcome::Ok) {
            s.reason = kRefreshRoleTrouble;
        }
    }));
    // The steps already run are dropped with the error, and the devices step never runs.
    if (!failure.empty()) return std::unexpected(failure);
    steps.push_back(timed("devices", "Tablet terhubung", [&](RefreshStep& s) {
        auto snap = build_snapshot(state);
        // A failed snapshot counts as zero paired tablets, giving Warn rather than an error.
        std::size_t paired = snap ? snap->devices.size() : 0;
        std::size_t online = 0;
        if (snap)
            for (const auto& d : snap->devices) online += d.online ? 1 : 0;
        s.detail = fmt::format("{} dari {} membalas", online, paired);
        // With 3 paired and 0 online, detail is "0 dari 3 membalas" and the outcome is Fail; any
        // online tablet gives Ok.
        s.outcome = paired == 0 ? StepOutcome::Warn : online == 0 ? StepOutcome::Fail : StepOutcome::Ok;
        if (paired == 0) {
            s.reason = kRefreshNoTabletPaired;
        } else if (online == 0) {
            s.reason = kRefreshNoTabletAnswered;
        }
    }));
    return steps;
}

std::expected<CalibrationAnswer, std::string> print_calibration_blocking(AppState& state, Role role) {
    std::optional<RoleBinding> binding;
    {
        auto mem = state.state.lock();
        // A poisoned lock is the only error; every other failure is a CalibrationAnswer.
        if (!mem) return std::unexpected(mem.error());
        // The binding is copied so the lock is released before the backend prints.
        if (const RoleBinding* b = find_binding((*mem)->roles, role)) binding = *b;
    }
    CalibrationAnswer answer;
    if (!binding) {
        answer.outcome = CalibrationOutcome::NoRoleBound;
        answer.message = "Peran ini belum terhubung ke printer mana pun";
        return answer;
    }
    auto outcome = state.print_backend->print_calibration_sheet(*binding);
    if (!outcome) {
        const PrintError& e = outcome.error();
        // Silence is checked first, so an unanswered error is SpoolerSilent whatever its code.
        answer.outcome = e.unanswered              ? CalibrationOutcome::SpoolerSilent
                         : e.code == kRoleUnavailable ? CalibrationOutcome::RoleUnavailable
                                                      : CalibrationOutcome::PrintFailed;
        answer.message = e.text();
        return answer;
    }
    answer.printer = outcome->printed_device_name;
    answer.spooler_ticket = outcome->spooler_ticket;
    answer.message = fmt::format("Lembar kalibrasi dikirim ke {} (tiket spooler {})", answer.printer,
                                 answer.spooler_ticket);
    return answer;
}

}  // namespace kestrova
