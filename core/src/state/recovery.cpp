#include "state/recovery.h"

#include <sqlite3.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/time.h"
#include "state/app_state.h"
#include "state/column_errors.h"
#include "state/report_entries.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// Reads (id, job) pairs of a query; rows whose JSON is not a job are skipped.
std::expected<std::vector<std::pair<std::string, Job>>, std::string> read_jobs(Statement& st) {
    std::vector<std::pair<std::string, Job>> out;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (st.column_type(0) != SQLITE_TEXT) return std::unexpected(column_type_error(st, 0, "id"));
        if (st.column_type(1) != SQLITE_TEXT) return std::unexpected(column_type_error(st, 1, "json"));
        auto job = job_from_json(st.text(1));
        if (!job) continue;
        out.emplace_back(st.text(0), std::move(*job));
    }
    return out;
}

std::expected<void, std::string> store_job_json(Database& db, const std::string& id, const Job& job,
                                                std::int64_t now) {
    std::string json;
    write_job_json(job, json, json::JsonForm::Stored);
    return db.run("UPDATE jobs SET json=?1, updated_at_ms=?2 WHERE id=?3", json, now, id);
}

// Removes the plain files of a folder; everything that fails is left for the next start.
void remove_plain_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
    }
}

}  // namespace

std::string u64_to_text(std::uint64_t v) { return std::to_string(v); }

std::expected<void, std::string> recover_interrupted_jobs(AppState& state) {
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());

        std::vector<std::pair<std::string, Job>> jobs;
        {
            auto st = conn.prepare("SELECT id, json FROM jobs");
            if (!st) return std::unexpected(st.error());
            auto read = read_jobs(*st);
            if (!read) return std::unexpected(read.error());
            jobs = std::move(*read);
        }
        for (auto& [id, job] : jobs) {
            if (job.state != JobState::Spooling) continue;
            auto now = static_cast<std::int64_t>(now_ms());
            job.state = JobState::UnknownAfterSend;
            job.error = std::string(kInterruptedHandoverNote);
            job.finished_at_ms = now;
            if (auto r = store_job_json(conn, id, job, now); !r) return r;
            if (auto r = upsert_report_entry(conn, state.report_session_id, job); !r) return r;
        }
        if (auto r = tx->commit(); !r) return r;
    }
    remove_plain_files(state.data_dir / "incoming");
    return {};
}

std::expected<void, std::string> reconcile_windows_absence(AppState& state) {
    std::size_t repaired = 0;
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        {
            auto st = conn.prepare("SELECT 1 FROM meta WHERE key=?1");
            if (!st) return std::unexpected(st.error());
            st->bind(1, kWindowsAbsenceMarker);
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (*row) return {};  // already ran; the transaction ends without changes
        }
        std::vector<std::pair<std::string, Job>> jobs;
        {
            auto st = conn.prepare(
                "SELECT id, json FROM jobs WHERE json_extract(json,'$.state')='unknownAfterSend'\n"
                "                     AND json_extract(json,'$.error')=?1");
            if (!st) return std::unexpected(st.error());
            st->bind(1, kWindowsAbsenceNote);
            auto read = read_jobs(*st);
            if (!read) return std::unexpected(read.error());
            jobs = std::move(*read);
        }
        for (auto& [id, job] : jobs) {
            auto now = static_cast<std::int64_t>(now_ms());
            job.state = JobState::Completed;
            job.error.reset();
            if (auto r = store_job_json(conn, id, job, now); !r) return r;
            if (auto r = conn.run(
                    "UPDATE report_entries SET status='completed', updated_at_ms=?1 WHERE id=?2 AND status='unknown'",
                    now, id);
                !r)
                return r;
        }
        repaired = jobs.size();
        if (auto r = conn.run("INSERT INTO meta(key, value) VALUES(?1, ?2)", kWindowsAbsenceMarker,
                              u64_to_text(repaired));
            !r)
            return r;
        if (auto r = tx->commit(); !r) return r;
    }
    if (repaired > 0) state.reports_rev.fetch_add(1);
    return {};
}

}  // namespace kestrova
