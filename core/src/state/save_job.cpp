#include "state/save_job.h"

#include "state/app_state.h"
#include "state/job_store.h"
#include "reports/report_store.h"

namespace kestrova {

std::expected<void, std::string> update_job_row(Database& db, std::string_view session_id, const Job& job) {
    auto stored = store_job_row(db, job);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(std::string(kJobRowMissing));
    return upsert_report_entry(db, session_id, job);
}

std::expected<void, std::string> save_job(AppState& state, const Job& job) {
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = update_job_row(conn, state.report_session_id, job); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    state.reports_rev.fetch_add(1);
    return {};
}

}  // namespace kestrova
