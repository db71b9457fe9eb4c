#include "pipeline/result_watcher.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/run_every.h"
#include "base/time.h"
#include "state/app_state.h"
#include "pipeline/interrupted_handover.h"
#include "pipeline/print_scheduler.h"
#include "state/job_log.h"
#include "state/lanes.h"
#include "pipeline/print_thread.h"

namespace kestrova {

namespace {

// The job's new state and error for an answer, or none while it stays as it is.
// `age`: how long since the job was accepted; `silent_for`: how long CUPS
// has left it unanswered, counted from the first unanswered look.
std::optional<std::pair<JobState, std::optional<std::string>>> decide(const SpoolerStatus& s, std::int64_t age,
                                                                      std::int64_t silent_for, const Job& job) {
    using K = SpoolerStatus::Kind;
    // The held text goes once CUPS lets the job go on.
    const std::optional<std::string> kept =
        job.error && is_held_note(*job.error) ? std::nullopt : job.error;
    switch (s.kind) {
        case K::Pending:
            if (kept != job.error) return std::pair{JobState::SpoolerAccepted, kept};
            return std::nullopt;
        case K::Held:
            if (job.error != s.message) return std::pair{JobState::SpoolerAccepted, std::optional(s.message)};
            return std::nullopt;
        case K::Empty: return std::nullopt;  // handed over again once its CUPS job is cancelled
        case K::Completed: return std::pair{JobState::Completed, kept};
        // Someone's cancel (the assistant's own is handed over again before
        // this): a sheet told it may already have come out is never told
        // cancelled.
        case K::Canceled:
            if (job.may_have_printed)
                return std::pair{JobState::UnknownAfterSend, std::optional<std::string>(kCanceledMayHavePrintedMessage)};
            return std::pair{JobState::Canceled, std::optional(s.message)};
        case K::Failed: return std::pair{JobState::UnknownAfterSend, std::optional(s.message)};
        case K::Forgotten: return std::pair{JobState::UnknownAfterSend, std::optional(s.message)};
        case K::Gone:
            if (age >= kGoneAfterMs) return std::pair{JobState::UnknownAfterSend, std::optional<std::string>(kGoneMessage)};
            return std::nullopt;
        case K::NoAnswer:
            if (silent_for > kNoAnswerAfterMs)
                return std::pair{JobState::UnknownAfterSend, std::optional<std::string>(kNoAnswerMessage)};
            return std::nullopt;
    }
    return std::nullopt;
}

// The accepted job whose CUPS job holds no document (CUPS lost it, e.g. in a
// restart), or that a cancel of the assistant's own ended (the row records
// it: a start after a crash between that cancel and the row): that job can
// never print. The photo waits to be handed over again, as if it had never
// been placed. The row is written first, naming the cancel as ours, and an
// empty CUPS job cancelled after: a crash in between leaves an empty job no
// row follows, which the leftovers' sweep ends.
void hand_over_again(AppState& st, Job job, bool cancel_it) {
    const std::string ticket = job.spooler_ticket.value_or("");
    job = waiting_to_be_handed_over_again(std::move(job));
    job.withdrawn_ticket = ticket;
    append_job_log(st.data_dir,
                   fmt::format("[PRINT RESULT] job {} · client {} · CUPS job {} {}; the photo is handed over again",
                               escape_log_field(job.id), escape_log_field(job.client_job_id), escape_log_field(ticket),
                               cancel_it ? "held no document; cancelled" : "was cancelled by the assistant"));
    store_print_result(st, job, JobState::SpoolerAccepted, kResultRetry, ticket);
    if (auto lanes = st.lanes.lock()) (*lanes)->accepted_at.erase(job.id);
    if (cancel_it) (void)st.print_backend->withdraw_sheet(ticket);
}

}  // namespace

void record_pace_sample(LaneState& l, const Job& job) {
    auto it = l.accepted_at.find(job.id);
    if (it == l.accepted_at.end()) return;  // accepted before this run: no sample
    const std::int64_t accepted = it->second;
    l.accepted_at.erase(it);
    const std::int64_t finished = job.finished_at_ms.value_or(0);
    auto& last = l.last_finish_ms[static_cast<std::size_t>(job.role)];
    const std::int64_t previous = last;
    last = finished;
    if (job.state != JobState::Completed) return;
    const std::int64_t from = std::max(previous, accepted);
    // A sheet that waited out a paused or refusing queue, or a stopped job,
    // says nothing of the printer's pace.
    if (job.printed_device_name && queue_stopped_since(l, *job.printed_device_name, from)) return;
    const std::int64_t sample = elapsed_ms(finished, from) / std::max(job.copies, 1);
    if (sample > 0) add_sheet_duration(l, job.role, sample);
}

std::optional<SpoolerQuery> spooled_job_query(const Job& job) {
    if (!job.spooler_ticket || !job.printed_device_name || !job.printed_geometry) return std::nullopt;
    return SpoolerQuery{job.id, *job.spooler_ticket, *job.printed_device_name, *job.printed_geometry};
}

void result_watcher_pass(AppState& st, Role role) {
    settle_interrupted_handovers(st, role);
    std::vector<SpoolerQuery> queries;
    {
        auto mem = st.state.lock();
        if (!mem) return;
        for (const auto& j : (*mem)->jobs) {
            if (j.state != JobState::SpoolerAccepted || j.role != role) continue;
            if (auto q = spooled_job_query(j)) queries.push_back(std::move(*q));
        }
    }

    for (const auto& q : queries) {
        auto answer = st.print_backend->spooler_job_status(q.queue, q.ticket, q.job_id);
        const SpoolerStatus status = answer ? *answer : SpoolerStatus::no_answer();
        const auto now = static_cast<std::int64_t>(now_ms());
        // CUPS's silence is counted from the first look it left unanswered;
        // any answer ends it.
        std::int64_t silent_for = 0;
        if (auto lanes = st.lanes.lock()) {
            auto& since = (*lanes)->silent_since;
            if (status.kind == SpoolerStatus::Kind::NoAnswer) {
                silent_for = elapsed_ms(now, since.try_emplace(q.job_id, now).first->second);
            } else {
                since.erase(q.job_id);
            }
        }

        std::optional<Job> job;
        {
            auto mem = st.state.lock();
            if (!mem) continue;
            for (const auto& j : (*mem)->jobs)
                if (j.id == q.job_id && j.state == JobState::SpoolerAccepted && j.spooler_ticket == q.ticket) job = j;
        }
        if (!job) continue;

        if (status.kind == SpoolerStatus::Kind::Empty) {
            hand_over_again(st, *job, true);
            continue;
        }
        if (status.kind == SpoolerStatus::Kind::Canceled && job->withdrawn_ticket == job->spooler_ticket) {
            hand_over_again(st, *job, false);
            continue;
        }
        const std::int64_t age = elapsed_ms(now, job->finished_at_ms.value_or(job->created_at_ms));
        auto change = decide(status, age, silent_for, *job);
        if (!change) continue;
        if (change->first == JobState::SpoolerAccepted) {
            // Still in the print system: only what it says of the job changed.
            job->error = change->second;
            if (status.may_have_printed) job->may_have_printed = true;
            store_print_result(st, *job, JobState::SpoolerAccepted);
            continue;
        }

        if (auto lanes = st.lanes.lock()) (*lanes)->silent_since.erase(job->id);
        job->state = change->first;
        job->error = change->second;
        job->finished_at_ms = now;
        append_job_log(st.data_dir, fmt::format("[PRINT RESULT] job {} · client {} · {}{}", escape_log_field(job->id),
                                                escape_log_field(job->client_job_id), job_state_log_name(job->state),
                                                job->error ? " · " + escape_log_field(*job->error) : std::string()));
        store_print_result(st, *job, JobState::SpoolerAccepted);
        if (auto lanes = st.lanes.lock()) record_pace_sample(**lanes, *job);
    }
}

void result_watcher_thread(std::shared_ptr<AppState> state, Role role) {
    run_every(std::chrono::seconds(1), [&] {
        result_watcher_pass(*state, role);
        return true;
    });
}

}  // namespace kestrova
