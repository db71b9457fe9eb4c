#include "pipeline/queue_actions.h"

#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/time.h"
#include "proto/job.h"
#include "state/app_state.h"
#include "state/device_store.h"
#include "state/intake.h"
#include "state/job_store.h"
#include "state/load_state.h"
#include "state/meta_store.h"
#include "state/save_job.h"

namespace fs = std::filesystem;

namespace kestrova {

std::expected<void, std::string> set_auto_print(AppState& state, bool enabled) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    if (auto r = with_database(state, [&](Database& db) { return upsert_meta(db, "auto_print", enabled ? "1" : "0"); });
        !r)
        return r;
    return with_memory(state, [&](MemoryState& m) { m.auto_print = enabled; });
}

std::expected<void, std::string> clear_finished(AppState& state) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    auto hidden = with_database(state, [](Database& db) -> std::expected<void, std::string> {
        // One transaction: a long queue is cleared in one commit (one write
        // to the disk, not one per row), and a failure hides nothing.
        auto tx = Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        auto rows = queue_job_rows(db);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& [id, json] : *rows) {
            auto job = job_from_json(json);
            if (!job || !is_terminal(job->state)) continue;
            if (auto r = hide_job_row(db, id); !r) return r;
        }
        return tx->commit();
    });
    if (!hidden) return hidden;
    return with_memory(state, [](MemoryState& m) { std::erase_if(m.jobs.edit(), [](const Job& j) { return is_terminal(j.state); }); });
}

std::expected<void, std::string> cancel_job(AppState& state, const std::string& job_id) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    auto found = with_memory(state, [&](MemoryState& m) {
        std::optional<Job> job;
        for (const auto& j : m.jobs)
            if (j.id == job_id) {
                job = clone_job(j);
                break;
            }
        return job;
    });
    if (!found) return std::unexpected(found.error());
    std::optional<Job>& job = *found;
    if (!job) return std::unexpected("Cetakan tidak ditemukan");
    if (job->state != JobState::Queued && job->state != JobState::WaitingPrinter)
        return std::unexpected("Cetakan sudah diserahkan ke printer dan tidak bisa dibatalkan");
    // A waiting job's note says why it waits and that it prints once it can:
    // neither is true of a cancelled one. A queued job's note (a reprint's
    // origin) stays true.
    if (job->state == JobState::WaitingPrinter) job->route_note.reset();
    job->state = JobState::Canceled;
    job->finished_at_ms = static_cast<std::int64_t>(now_ms());
    if (auto r = save_job(state, *job); !r) return r;
    return with_memory(state, [&](MemoryState& m) {
        for (auto& j : m.jobs.edit())
            if (j.id == job_id) {
                j = *job;
                break;
            }
    });
}

std::expected<void, std::string> reprint_job(AppState& state, const std::string& job_id, std::uint32_t copies) {
    if (copies < 1 || copies > 20) return std::unexpected("Jumlah cetak harus 1–20");
    // The row is read and its file checked under the transition lock: tidying
    // and photo deletion hold it while they move or remove a photo and point
    // its rows elsewhere, so a reprint waiting for them reads where it went.
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    auto row = load_job_row(state, job_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("Cetakan tidak ditemukan");
    const Job& source = (*row)->first;
    const std::string& path = (*row)->second;
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec) || ec) return std::unexpected("File foto sudah dihapus dari disk");

    Job job;
    job.id = uuid_v4();
    job.client_job_id = "reprint-" + uuid_v4();
    job.device_name = source.device_name;
    job.sender_name = source.sender_name;
    job.mime = source.mime;
    job.sha256 = source.sha256;
    job.bytes = source.bytes;
    job.source_w = source.source_w;
    job.source_h = source.source_h;
    job.frame_w_mm = source.frame_w_mm;
    job.frame_h_mm = source.frame_h_mm;
    job.output_intent = source.output_intent;
    job.event_id = source.event_id;
    job.event_name = source.event_name;
    job.sender = source.sender;
    // A reprint of a reprint points to the first photo.
    job.reprint_of = source.reprint_of ? source.reprint_of : std::optional<std::string>(source.id);
    job.target = JobTarget::Auto;
    job.role = Role::Main;
    job.state = JobState::Queued;
    job.route_note = "Cetak ulang dari galeri";
    job.copies = static_cast<std::int32_t>(copies);
    job.created_at_ms = static_cast<std::int64_t>(now_ms());
    // The source row may predate the bounds on a tablet's texts: the new job
    // is stored and queued with them cut, as a loaded job is.
    cut_job_texts(job);

    auto stored = insert_job(state, kReprintDeviceId, job, path, path);
    if (!stored) return std::unexpected(stored.error());
    if (stored->kind != IntakeResult::Kind::created) return {};
    return with_memory(state, [&](MemoryState& m) { m.jobs.push_back(stored->job); });
}

}  // namespace kestrova
