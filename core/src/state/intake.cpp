#include "state/intake.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/time.h"
#include "state/app_state.h"
#include "state/report_entries.h"
#include "storage/event_dirs.h"

namespace kestrova {

namespace {

constexpr const char* kInsertJob =
    "INSERT OR IGNORE INTO jobs(id, device_id, client_job_id, json, file_path, updated_at_ms)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> find_job_by_client_id(Database& db,
                                                                                       std::string_view device_id,
                                                                                       std::string_view client_job_id) {
    auto st = db.prepare("SELECT json, file_path FROM jobs WHERE device_id=?1 AND client_job_id=?2");
    if (!st) return std::unexpected(st.error());
    st->bind(1, device_id).bind(2, client_job_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    return std::pair{st->text(0), st->text(1)};
}

std::expected<IntakeResult, std::string> insert_job(AppState& state, std::string_view device_id, Job job,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& final_path) {
    job.file_path = final_path.string();
    const bool move_needed = source != final_path;

    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;

    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());

    std::string json;
    write_job_json(job, json, json::JsonForm::Stored);

    if (auto r = conn.run(kInsertJob, job.id, device_id, job.client_job_id, json, job.file_path,
                          static_cast<std::int64_t>(now_ms()));
        !r)
        return std::unexpected(r.error());

    if (conn.changes() == 1) {
        if (auto r = upsert_report_entry(conn, state.report_session_id, job); !r) return std::unexpected(r.error());
        if (move_needed) {
            if (auto moved = move_file(source, final_path); !moved)
                return std::unexpected(fmt::format("Gagal menyimpan file final: {}", moved.error()));
        }
        if (auto c = tx->commit(); !c) {
            if (move_needed) (void)::unlink(final_path.c_str());
            return std::unexpected(c.error());
        }
        db->release();
        state.gallery_rev.fetch_add(1);
        state.reports_rev.fetch_add(1);
        return IntakeResult{IntakeResult::Kind::created, std::move(job)};
    }

    // Ignored: the device sent this clientJobId before.
    auto row = find_job_by_client_id(conn, device_id, job.client_job_id);
    if (!row) return std::unexpected(row.error());
    auto stored = job_from_json(row->first);
    if (!stored) return std::unexpected(stored.error());
    stored->file_path = std::move(row->second);
    if (move_needed) (void)::unlink(source.c_str());
    return IntakeResult{IntakeResult::Kind::duplicate, std::move(*stored)};
    // The transaction wrote nothing; it is rolled back as it goes.
}

void push_job_front(std::vector<Job>& jobs, Job job) { jobs.insert(jobs.begin(), std::move(job)); }

bool is_live_event(AppState& state, const std::optional<std::string>& event_id) {
    auto mem = state.state.lock();
    if (!mem) return false;
    const auto& live = (*mem)->live;
    return live && live->event_id == event_id;
}

}  // namespace kestrova
