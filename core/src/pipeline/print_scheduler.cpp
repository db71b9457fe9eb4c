/*
 * Runs one scheduler tick every 300 ms under the transition lock. A tick hides finished jobs that
 * have been shown long enough, splits multi-copy Auto jobs while overflow is active, and routes
 * pending jobs to a role or leaves them waiting. It then stores the routing changes and hands at
 * most one Spooling job per role to a print thread. Each step reads or edits the in-memory jobs
 * under the state lock and writes rows under the database lock, in that order within
 * scheduler_tick. An error from splitting or routing goes to stderr, and the loop's callback
 * returns false.
 */
#include "pipeline/print_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/run_every.h"
#include "base/time.h"
#include "state/app_state.h"
#include "state/job_store.h"
#include "pipeline/print_thread.h"
#include "reports/report_store.h"
#include "pipeline/routing.h"
#include "state/save_job.h"
#include "state/warnings.h"

namespace kestrova {

namespace {

// One planned split: the job being split, reduced to one copy (a), and the
// new job with the remaining copies (b).
struct SplitPlan {
    // Id of the job as planned, used after planning to find both its row and its memory copy.
    std::string id;
    Job a;
    Job b;
};

Job* find_job(std::vector<Job>& jobs, std::string_view id) {
    for (auto& j : jobs)
        if (j.id == id) return &j;
    // nullptr means the job is gone; every caller then leaves memory as it is.
    return nullptr;
}

// ---- step 1: hiding finished jobs ---------------------------------------------

void hide_finished_jobs(AppState& st) {
    const auto now = static_cast<std::int64_t>(now_ms());
    std::vector<std::string> ids;
    {
        auto mem = st.state.lock();
        if (!mem) return;
        for (const auto& j : (*mem)->jobs) {
            if (j.state != JobState::Completed && j.state != JobState::Canceled) continue;
            // A job without finished_at_ms is never hidden here.
            if (j.finished_at_ms && elapsed_ms(now, *j.finished_at_ms) > kFinishedJobShownMs) ids.push_back(j.id);
        }
    }
    // The ids are gathered under the state lock and it is released first; memory is edited only
    // after the rows commit, so a failed store leaves rows and memory as they were.
    if (ids.empty()) return;

    auto store = [&]() -> std::expected<void, std::string> {
        auto db = st.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        for (const auto& id : ids)
            if (auto r = hide_job_row(conn, id); !r) return r;
        return tx->commit();
    };
    if (auto r = store(); !r) {
        set_prefixed_warning(st, kQueueWarningPrefix, r.error());
        return;
    }
    auto mem = st.state.lock();
    if (!mem) return;
    const std::unordered_set<std::string> hidden(ids.begin(), ids.end());
    // Only the collected ids are erased; jobs added since the scan are kept.
    std::erase_if((*mem)->jobs.edit(), [&](const Job& j) { return hidden.contains(j.id); });
}

// ---- step 2: copy split ----------------------------------------------------------

SplitPlan plan_split(const Job& cand) {
    // A job already in a copy group keeps that group, so repeated splits of one job share one
    // group id.
    const std::string group = cand.copy_group_id.value_or(uuid_v4());
    Job a = cand;
    a.copies = 1;
    a.copy_group_id = group;
    a.copy_index = std::max(cand.copy_index, 1);
    // Example: copies 3, copy_index 0, copy_total 0 gives a copies 1, index 1, total 3; b gets
    // copies 2, index 2, client id "copy-<group>-2". Splitting that b yields index 2 and a new job
    // at index 3, total still 3.
    a.copy_total = cand.copy_total >= 1 ? cand.copy_total : cand.copies;
    a.route_note.reset();
    // b starts as a copy of a, so it shares the group, total and cleared note; only its ids,
    // copies, index and state differ.
    Job b = a;
    b.id = uuid_v4();
    b.client_job_id = fmt::format("copy-{}-{}", group, a.copy_index + 1);
    b.copies = cand.copies - 1;
    b.copy_index = a.copy_index + 1;
    b.state = JobState::Queued;
    return SplitPlan{cand.id, std::move(a), std::move(b)};
}

std::expected<void, std::string> store_split(AppState& st, const SplitPlan& plan) {
    {
        auto db = st.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());

        // The row is read again inside the transaction; the split goes ahead only if the job is
        // still pending and its copies still equal a.copies + b.copies (3 for the example above).
        auto row = find_job_row(conn, plan.id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(std::string("Cetakan asli tidak ditemukan"));
        auto stored = job_from_json((*row)->json);
        if (!stored) return std::unexpected(stored.error());
        if (!is_pending_job(*stored) || stored->copies != plan.a.copies + plan.b.copies)
            return std::unexpected(std::string("Cetakan sudah berubah; pembagian salinan dibatalkan"));

        auto updated = store_job_row(conn, plan.a);
        if (!updated) return std::unexpected(updated.error());
        if (!*updated) return std::unexpected(std::string("Cetakan asli tidak ditemukan saat membagi salinan"));
        auto inserted = insert_job_row(conn, kSplitDeviceId, plan.b);
        if (!inserted) return std::unexpected(inserted.error());
        if (!*inserted) return std::unexpected(std::string("Salinan tidak dapat disimpan"));
        // Report entries for both jobs are written in the same transaction; reports_rev rises only
        // after the commit and after the database lock is released.
        if (auto r = upsert_report_entry(conn, st.report_session_id, plan.a); !r) return r;
        if (auto r = upsert_report_entry(conn, st.report_session_id, plan.b); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    st.reports_rev.fetch_add(1);
    return {};
}

std::expected<void, std::string> split_copies(AppState& st) {
    std::vector<SplitPlan> plans;
    {
        auto mem = st.state.lock();
        if (!mem) return std::unexpected(mem.error());
        const MemoryState& m = **mem;
        RouteContext ctx = route_context(m);
        // Without overflow no job is split.
        if (!ctx.overflow_active) return {};
        std::optional<Role> last = m.last_auto_role;
        for (std::size_t idx : pending_jobs_in_order(m.jobs)) {
            // With both printers busy and pinned, nothing more can be placed this tick.
            if (ctx.main_busy_pinned && ctx.second_busy_pinned) break;
            // A copy, so this tick's placements are simulated in ctx and `last` without touching
            // memory.
            Job cand = m.jobs[idx];
            for (;;) {
                RouteDecision d = route_job(m.roles, ctx, last, cand);
                if (d.kind == RouteDecision::Kind::Wait) break;
                ctx.mark_busy(d.role);
                if (cand.target == JobTarget::Auto) last = d.role;
                // Only Auto jobs with two or more copies and a file are split; any other placed
                // job only marks its role busy.
                if (cand.target != JobTarget::Auto || cand.copies < 2 || cand.file_path.empty()) break;
                SplitPlan plan = plan_split(cand);
                // Plans are stored in order, so a later plan's id is the b row that an earlier
                // plan inserts.
                cand = plan.b;  // the remaining copies may go to the other printer in this tick
                plans.push_back(std::move(plan));
            }
        }
    }

    for (const auto& plan : plans) {
        if (auto r = store_split(st, plan); !r) {
            set_prefixed_warning(st, kQueueWarningPrefix,
                                 fmt::format("Lembar salinan berikutnya belum tersimpan. Periksa ruang disk. {}", r.error()));
            // Stops at the first failure, since a later plan may split the b row that this one
            // failed to insert.
            break;
        }
        auto mem = st.state.lock();
        if (!mem) return std::unexpected(mem.error());
        Job* j = find_job((*mem)->jobs.edit(), plan.id);
        // The stored split is applied only when the job in memory still matches; otherwise the
        // rows hold the split while memory does not, and a warning says so.
        if (j && j->copies == plan.a.copies + plan.b.copies && is_pending_job(*j)) {
            *j = plan.a;
            (*mem)->jobs.push_back(plan.b);
        } else {
            (*mem)->warnings.emplace_back(kSplitStoredStateMissing);
        }
    }
    return {};
}

// ---- steps 3 and 4: routing and hand-over selection -------------------------------

std::expected<void, std::string> route_pending(const std::shared_ptr<AppState>& sp, std::vector<Job>& changed,
                                               std::vector<PrintTask>& tasks) {
    auto mem = sp->state.lock();
    if (!mem) return std::unexpected(mem.error());
    MemoryState& m = **mem;

    const auto pending = pending_jobs_in_order(m.jobs);
    // Copies taken before the routing edits, so a hand-over refused at stop can put the job back
    // as it waited.
    std::vector<Job> unplaced;  // the placed jobs as they waited
    if (!pending.empty()) {
        RouteContext ctx = route_context(m);
        for (std::size_t idx : pending) {
            const Job& seen = m.jobs[idx];
            RouteDecision d = route_job(m.roles, ctx, m.last_auto_role, seen);
            // A job that goes on waiting for the same reason is left as it is.
            if (d.kind == RouteDecision::Kind::Wait && seen.state == JobState::WaitingPrinter && seen.route_note == d.note)
                continue;
            Job& job = m.jobs.edit()[idx];
            if (d.kind == RouteDecision::Kind::Wait) {
                job.state = JobState::WaitingPrinter;
                job.route_note = d.note;
                changed.push_back(job);
                continue;
            }
            // Overflow shares the copies first: the split of the next tick
            // places them, and nothing behind this job jumps ahead of it.
            if (ctx.overflow_active && job.target == JobTarget::Auto && job.copies > 1 && !job.file_path.empty())
                break;
            const RoleBinding* b = find_binding(m.roles, d.role);
            unplaced.push_back(job);
            job.role = d.role;
            job.device_name = b ? b->device_name : std::string();
            job.route_note = d.note;
            job.state = JobState::Rendering;
            changed.push_back(job);
            if (job.target == JobTarget::Auto) m.last_auto_role = d.role;
            // Recomputed after each placement so the next job sees this role taken.
            ctx = route_context(m);
        }
    }

    // For each role, the first Rendering job in memory order becomes Spooling and a task; the task
    // carries the role's binding if any and, for a job placed this tick, its copy from before
    // routing.
    for (Role role : {Role::Main, Role::Second}) {
        for (std::size_t idx = 0; idx < m.jobs.size(); ++idx) {
            if (m.jobs[idx].role != role || m.jobs[idx].state != JobState::Rendering) continue;
            Job& job = m.jobs.edit()[idx];
            job.state = JobState::Spooling;
            const RoleBinding* b = find_binding(m.roles, role);
            auto before = std::find_if(unplaced.begin(), unplaced.end(), [&](const Job& u) { return u.id == job.id; });
            tasks.push_back(PrintTask{job, b ? std::optional<RoleBinding>(*b) : std::nullopt, sp,
                                      before != unplaced.end() ? std::optional<Job>(*before) : std::nullopt});
            break;
        }
    }
    return {};
}

// ---- step 5: storing the routing changes ------------------------------------------

void store_routing_changes(AppState& st, std::vector<Job> changed, const std::vector<PrintTask>& tasks) {
    // Jobs that became tasks are saved by hand_over itself, so they are dropped from this batch.
    std::erase_if(changed, [&](const Job& j) {
        return std::any_of(tasks.begin(), tasks.end(), [&](const PrintTask& t) { return t.job.id == j.id; });
    });
    if (changed.empty()) return;

    auto together = [&]() -> std::expected<void, std::string> {
        auto db = st.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        for (const auto& j : changed)
            if (auto r = update_job_row(conn, st.report_session_id, j); !r) return r;
        return tx->commit();
    };
    // One transaction for all rows; when it fails, each row is saved on its own.
    if (together()) {
        st.reports_rev.fetch_add(1);
        return;
    }
    // One bad row must not hold back the others' notes.
    for (const auto& j : changed) (void)save_job(st, j);
}

// ---- step 6: hand-over ------------------------------------------------------------

std::expected<void, std::string> hand_over(AppState& st, std::vector<PrintTask>& tasks, const PrintTaskStarter& start) {
    for (auto& task : tasks) {
        const std::string prefix = handover_warning_prefix(task.job.role);
        // Nothing more is handed over once the stop has begun; a hand-over
        // begun before it is waited for by the stop, which stores its outcome
        // before the database is taken for good.
        task.handover_claim = st.handovers.begin_unless_stopping(st.stopping);
        // A refused claim counts as false, the same as a save that declined because of the stop.
        auto stored = task.handover_claim ? save_job_unless_stopping(st, task.job) : std::expected<bool, std::string>(false);
        if (stored && !*stored) {
            // The process is stopping: the sheet is not sent, and the job
            // waits, in memory as in its row, for the next start.
            if (auto mem = st.state.lock()) {
                if (Job* j = find_job((*mem)->jobs.edit(), task.job.id)) {
                    // A job placed this tick returns to its pre-routing copy; one that was already
                    // Rendering before the tick goes back to WaitingPrinter.
                    if (task.unplaced) {
                        *j = *task.unplaced;
                    } else {
                        j->state = JobState::WaitingPrinter;
                    }
                }
            }
            // Releasing the claim lets the stop stop waiting for this hand-over.
            task.handover_claim.reset();
            continue;
        }
        if (auto r = stored; !r) {
            if (auto mem = st.state.lock()) {
                if (Job* j = find_job((*mem)->jobs.edit(), task.job.id)) {
                    // The unsaved job is put back to wait with a note, and its role's warning is
                    // raised.
                    j->state = JobState::WaitingPrinter;
                    j->route_note = std::string(kHandoverNotStoredNote);
                }
            }
            set_prefixed_warning(st, prefix, kHandoverNotStoredWarning);
            task.handover_claim.reset();
            continue;
        }
        // A stored hand-over clears the role's earlier warning.
        set_prefixed_warning(st, prefix, std::nullopt);
        // A spawn failure returns an error from the tick.
        if (!start(std::move(task))) return std::unexpected(std::string("failed to spawn thread"));
    }
    return {};
}

}  // namespace

// Each role gets its own prefix, so its hand-over warning is set and cleared apart from the other
// role's.
std::string handover_warning_prefix(Role role) { return fmt::format("Penyimpanan pengiriman {}: ", role_label(role)); }

bool start_print_thread(PrintTask task) {
    try {
        // The thread is detached; the std::thread constructor throws std::system_error when no
        // thread can start, which becomes false.
        std::thread(print_thread, std::move(task)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::expected<void, std::string> scheduler_tick(const std::shared_ptr<AppState>& state, const PrintTaskStarter& start) {
    AppState& st = *state;
    auto transition = st.transition.lock();
    // A failed transition lock counts as an ordinary tick, so the loop goes on.
    if (!transition) return {};
    // Once the process stops nothing more moves toward a printer: a sheet
    // handed over now would be cut off by the exit, its outcome unknown.
    if (st.stopping.load()) return {};

    hide_finished_jobs(st);
    if (auto r = split_copies(st); !r) return r;

    std::vector<Job> changed;
    std::vector<PrintTask> tasks;
    if (auto r = route_pending(state, changed, tasks); !r) return r;
    store_routing_changes(st, std::move(changed), tasks);
    return hand_over(st, tasks, start);
}

void print_scheduler_thread(std::shared_ptr<AppState> state) {
    run_every(std::chrono::milliseconds(300), [&] {
        // Any error is printed to stderr, and the callback returns false to run_every.
        if (auto r = scheduler_tick(state); !r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return false;
        }
        return true;
    });
}

}  // namespace kestrova
