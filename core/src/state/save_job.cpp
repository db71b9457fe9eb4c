#include "state/save_job.h"

#include "base/time.h"
#include "state/app_state.h"
#include "state/report_entries.h"

namespace kestrova {

std::expected<void, std::string> update_job_row(Database& db, std::string_view session_id, const Job& job) {
    std::string json;
    write_job_json(job, json, json::JsonForm::Stored);
    if (auto r = db.run("UPDATE jobs SET json=?1, file_path=?2, updated_at_ms=?3 WHERE id=?4", json, job.file_path,
                        static_cast<std::int64_t>(now_ms()), job.id);
        !r)
        return r;
    if (db.changes() != 1) return std::unexpected(std::string(kJobRowMissing));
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
