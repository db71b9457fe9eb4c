/*
 * Writes a job row and its report entry in one transaction, so the reports change together with
 * the job, and counts each committed write in reports_rev.
 */
#include "state/save_job.h"

#include "state/app_state.h"
#include "state/job_store.h"
#include "reports/report_store.h"

namespace kestrova {

std::expected<void, std::string> update_job_row(Database& db, std::string_view session_id, const Job& job) {
    auto stored = store_job_row(db, job);
    if (!stored) return std::unexpected(stored.error());
    // A job with no stored row fails with kJobRowMissing, and its report entry is not written.
    if (!*stored) return std::unexpected(std::string(kJobRowMissing));
    return upsert_report_entry(db, session_id, job);
}

namespace {

// Stores the job, unless `unless_stopping` and the process has begun to stop
// (false, nothing stored): the flag is read under the database lock.
std::expected<bool, std::string> store_job(AppState& state, const Job& job, bool unless_stopping) {
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        if (unless_stopping && state.stopping.load()) return false;
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = update_job_row(conn, state.report_session_id, job); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    // The reports revision rises only after a commit, outside the database lock, and never for a
    // failed or skipped write.
    state.reports_rev.fetch_add(1);
    return true;
}

}  // namespace

std::expected<void, std::string> save_job(AppState& state, const Job& job) {
    auto stored = store_job(state, job, false);
    if (!stored) return std::unexpected(stored.error());
    return {};
}

std::expected<bool, std::string> save_job_unless_stopping(AppState& state, const Job& job) {
    return store_job(state, job, true);
}

}  // namespace kestrova
