#include "commands/queue_commands.h"

#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "commands/dispatcher.h"
#include "proto/job.h"
#include "state/app_state.h"
#include "base/crypto.h"
#include "state/intake.h"
#include "state/load_state.h"
#include "state/role_config.h"
#include "state/save_job.h"
#include "storage/previews.h"

namespace fs = std::filesystem;

namespace kestrova {

SnapshotAnswer set_overflow(AppState& state, bool enabled) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    std::uint64_t rev = 0;
    std::vector<RoleBinding> bindings;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        rev = (*mem)->config_rev + ((*mem)->overflow != enabled ? 1 : 0);
        bindings = (*mem)->roles;
    }
    if (auto r = save_roles(state, bindings, enabled, rev); !r) return std::unexpected(r.error());
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        (*mem)->overflow = enabled;
        (*mem)->config_rev = rev;
    }
    return current_snapshot_json(state);
}

SnapshotAnswer unbind_role(AppState& state, Role role) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    std::vector<RoleBinding> kept;
    bool overflow = true;
    std::uint64_t rev = 0;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        for (const auto& b : (*mem)->roles)
            if (b.role != role) kept.push_back(b);
        overflow = (*mem)->overflow;
        rev = (*mem)->config_rev + 1;
    }
    if (auto r = save_roles(state, kept, overflow, rev); !r) return std::unexpected(r.error());
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        std::erase_if((*mem)->roles, [&](const RoleBinding& b) { return b.role == role; });
        (*mem)->config_rev = rev;
    }
    return current_snapshot_json(state);
}

SnapshotAnswer set_auto_print(AppState& state, bool enabled) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto r = (**db)->run(
            "INSERT INTO meta(key, value) VALUES('auto_print', ?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
            enabled ? "1" : "0");
        if (!r) return std::unexpected(r.error());
    }
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        (*mem)->auto_print = enabled;
    }
    return current_snapshot_json(state);
}

SnapshotAnswer clear_finished(AppState& state) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        // Only rows not yet hidden: the same answer as reading every row
        // (hiding a hidden row again changes nothing), without walking the
        // whole history on the main thread.
        std::vector<std::string> ids;
        {
            auto st = conn.prepare("SELECT id, json FROM jobs WHERE queue_hidden=0");
            if (!st) return std::unexpected(st.error());
            for (;;) {
                auto row = st->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto job = job_from_json(st->text(1));
                if (job && is_terminal(job->state)) ids.push_back(st->text(0));
            }
        }
        for (const auto& id : ids) {
            if (auto r = conn.run("UPDATE jobs SET queue_hidden=1 WHERE id=?1", id); !r) return std::unexpected(r.error());
        }
    }
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        std::erase_if((*mem)->jobs, [](const Job& j) { return is_terminal(j.state); });
    }
    return current_snapshot_json(state);
}

SnapshotAnswer cancel_job(AppState& state, const std::string& job_id) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    std::optional<Job> job;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        for (const auto& j : (*mem)->jobs)
            if (j.id == job_id) {
                job = clone_job(j);
                break;
            }
    }
    if (!job) return std::unexpected("Cetakan tidak ditemukan");
    if (job->state != JobState::Queued && job->state != JobState::WaitingPrinter)
        return std::unexpected("Cetakan sudah diserahkan ke printer dan tidak bisa dibatalkan");
    job->state = JobState::Canceled;
    job->finished_at_ms = static_cast<std::int64_t>(now_ms());
    if (auto r = save_job(state, *job); !r) return std::unexpected(r.error());
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        for (auto& j : (*mem)->jobs)
            if (j.id == job_id) {
                j = *job;
                break;
            }
    }
    return current_snapshot_json(state);
}

SnapshotAnswer reprint_job(AppState& state, const std::string& job_id, std::uint32_t copies) {
    if (copies < 1 || copies > 20) return std::unexpected("Jumlah cetak harus 1–20");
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

    auto stored = insert_job(state, "gallery-reprint", job, path, path);
    if (!stored) return std::unexpected(stored.error());
    if (stored->kind == IntakeResult::Kind::created) {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        (*mem)->jobs.push_back(stored->job);
    }
    return current_snapshot_json(state);
}

SnapshotAnswer revoke_device(AppState& state, const std::string& device_id) {
    // The database first: were the revocation kept only in memory, a failed
    // write would leave the tablet able to send while the console shows it gone.
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto r = (**db)->run("UPDATE devices SET revoked_at_ms=?1 WHERE device_id=?2", now_ms(), device_id);
        if (!r) return std::unexpected(r.error());
    }
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        std::erase_if((*mem)->devices, [&](const PairedDevice& d) { return d.device_id == device_id; });
    }
    return current_snapshot_json(state);
}

std::expected<void, std::string> delete_gallery_file(AppState& state, const std::string& job_id) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        std::string path;
        std::string json;
        {
            auto st = conn.prepare("SELECT file_path, json FROM jobs WHERE id=?1");
            if (!st) return std::unexpected(st.error());
            st->bind(1, job_id);
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected("Foto tidak ditemukan");
            path = st->text(0);
            json = st->text(1);
        }
        if (auto job = job_from_json(json)) {
            for (auto size : {PreviewSize::Tile, PreviewSize::Display}) {
                if (auto preview = thumbnail_path(state.data_dir, job->sha256, size)) {
                    std::error_code ignored;
                    fs::remove(*preview, ignored);
                }
            }
        }
        if (!path.empty()) {
            std::error_code ec;
            fs::remove(path, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(os_error_text(ec));
            if (auto r = conn.run("UPDATE jobs SET file_path='' WHERE file_path=?1", path); !r)
                return std::unexpected(r.error());
        }
    }
    state.gallery_rev.fetch_add(1);
    return {};
}

}  // namespace kestrova
