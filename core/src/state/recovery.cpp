/*
 * Start-up repairs: each move record in `meta` is read, the file work is done with filesystem
 * errors ignored and left for the next start, and the record is cleared in a transaction, so only
 * lock and database failures are answered. finish_interrupted_photo_move and
 * recover_interrupted_jobs let the database lock go before they take the in-memory or lane lock;
 * undo_interrupted_upload_move holds it through its file work. reconcile_windows_absence does all
 * its work in one transaction under one lock.
 */
#include "state/recovery.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "base/time.h"
#include "db/database.h"
#include "state/app_state.h"
#include "state/job_store.h"
#include "state/meta_store.h"
#include "reports/report_store.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// Removes the plain files of a folder; everything that fails is left for the next start.
void remove_plain_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        // Only regular files go; subfolders and their contents stay, as do entries whose type
        // cannot be read.
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
    }
}

}  // namespace

void remove_half_copies(const fs::path& target) {
    const std::string prefix = target.filename().string() + ".";
    std::error_code ec;
    fs::directory_iterator it(target.parent_path(), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".part")) continue;
        std::string_view middle(name);
        // Strips the prefix and the five characters of ".part": for target photo.jpg, the name
        // photo.jpg.412-3.part leaves 412-3.
        middle = middle.substr(prefix.size(), middle.size() - prefix.size() - 5);
        const auto dash = middle.find('-');
        auto digits = [](std::string_view t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
        };
        // Both sides of the dash must be digits, so photo.jpg.old.part and photo.jpg.12-.part are
        // kept.
        if (dash == std::string_view::npos || !digits(middle.substr(0, dash)) || !digits(middle.substr(dash + 1)))
            continue;
        std::error_code type_ec;
        // A symlink with a matching name is kept.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
    }
}

std::expected<void, std::string> undo_interrupted_upload_move(AppState& state) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;
    auto to = read_meta(conn, kUploadMoveToKey);
    if (!to) return std::unexpected(to.error());
    auto dir = read_meta(conn, kUploadMoveDirKey);
    if (!dir) return std::unexpected(dir.error());
    // Without a record nothing was interrupted, and no transaction is opened.
    if (!*to && !*dir) return {};
    // An empty path skips the file work, but the records are still cleared below.
    if (*to && !(*to)->empty()) {
        auto named = any_job_with_file(conn, **to);
        if (!named) return std::unexpected(named.error());
        // A job naming the path keeps the photo; only a photo that no row names is removed.
        if (!*named) {
            std::error_code ec;
            // symlink_status does not follow a link, so a link standing at that path is left
            // alone.
            if (fs::is_regular_file(fs::symlink_status(**to, ec))) fs::remove(**to, ec);
            remove_half_copies(**to);
            // Only an empty folder goes: anything put in it since stays.
            if (*dir && !(*dir)->empty()) fs::remove(fs::path(**dir), ec);
        }
    }
    // Both records are cleared in one commit.
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = delete_meta(conn, kUploadMoveToKey); !r) return r;
    if (auto r = delete_meta(conn, kUploadMoveDirKey); !r) return r;
    return tx->commit();
}

std::expected<bool, std::string> finish_interrupted_photo_move(AppState& state) {
    std::optional<std::string> from, to;
    {
        // The database lock is let go at the end of this block, before any file work.
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto f = read_meta(***db, kPhotoMoveFromKey);
        if (!f) return std::unexpected(f.error());
        auto t = read_meta(***db, kPhotoMoveToKey);
        if (!t) return std::unexpected(t.error());
        if (!*f && !*t) return false;
        from = std::move(*f);
        to = std::move(*t);
    }
    bool follow = false;
    // Unless both paths are set and non-empty there is no file work; the record is still cleared
    // and false is answered.
    if (from && to && !from->empty() && !to->empty()) {
        std::error_code ec;
        // At the new place only, the rows follow; at both places, the new copy is removed; not at
        // the new place, the rows stay.
        const bool at_new = fs::is_regular_file(fs::symlink_status(*to, ec));
        const bool at_old = fs::exists(fs::symlink_status(*from, ec));
        if (at_new && !at_old) {
            follow = true;
        } else if (at_new) {
            // A copy across volumes whose source was not removed yet: the
            // source is whole and the rows still name it.
            fs::remove(*to, ec);
        }
        // Half copies are removed in every case, even when the move had finished.
        remove_half_copies(*to);
    }
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto tx = Transaction::begin(***db);
        if (!tx) return std::unexpected(tx.error());
        // Repointing and clearing the record commit together, so a stop before the commit makes
        // the next start reach the same decision.
        if (follow) {
            auto changed = repoint_job_files(***db, *from, *to);
            if (!changed) return std::unexpected(changed.error());
        }
        if (auto r = delete_meta(***db, kPhotoMoveFromKey); !r) return std::unexpected(r.error());
        if (auto r = delete_meta(***db, kPhotoMoveToKey); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    // Memory follows only after the commit, with the database lock already let go.
    if (!follow) return false;
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    for (Job& job : (*mem)->jobs.edit())
        if (job.file_path == *from) job.file_path = *to;
    return true;
}

std::string u64_to_text(std::uint64_t v) { return std::to_string(v); }

std::expected<void, std::string> recover_interrupted_jobs(AppState& state) {
    std::vector<std::pair<std::string, Job>> jobs;
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto read = all_jobs(***db);
        if (!read) return std::unexpected(read.error());
        jobs = std::move(*read);
    }
    // Left in the hand-over: settled by what CUPS says of the job once it
    // answers (pipeline/interrupted_handover.h), never decided blind. The
    // lane lock is a leaf: taken once the database is let go.
    if (auto lanes = state.lanes.lock()) {
        // try_emplace keeps an entry that is already listed, and its time; 0 means CUPS has not
        // yet been seen receiving the document.
        for (const auto& [id, job] : jobs)
            if (job.state == JobState::Spooling) (*lanes)->interrupted_handovers.try_emplace(id, 0);
    }
    if (auto r = undo_interrupted_upload_move(state); !r) return r;
    remove_plain_files(state.data_dir / "incoming");
    return {};
}

std::expected<void, std::string> reconcile_windows_absence(AppState& state) {
    std::size_t repaired = 0;
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        Database& conn = ***db;
        // The marker is checked inside the transaction, so the check, the repairs and the marker
        // commit as one.
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        {
            auto ran = has_meta(conn, kWindowsAbsenceMarker);
            if (!ran) return std::unexpected(ran.error());
            if (*ran) return {};  // already ran; the transaction ends without changes
        }
        auto read = unknown_jobs_with_error(conn, kWindowsAbsenceNote);
        if (!read) return std::unexpected(read.error());
        std::vector<std::pair<std::string, Job>> jobs = std::move(*read);
        for (auto& [id, job] : jobs) {
            auto now = static_cast<std::int64_t>(now_ms());
            job.state = JobState::Completed;
            job.error.reset();
            if (auto r = store_job_json(conn, id, job, now); !r) return r;
            // The job and its report entry change in the same transaction.
            if (auto r = mark_unknown_report_entry_completed(conn, id, now); !r) return r;
        }
        repaired = jobs.size();
        // The marker is stored even when no job was repaired (value "0"), so a repair that found
        // nothing is not run again.
        if (auto r = insert_meta(conn, kWindowsAbsenceMarker, u64_to_text(repaired)); !r) return r;
        if (auto r = tx->commit(); !r) return r;
    }
    // Raised only after the commit and only when a job changed, so readers see the repaired
    // entries.
    if (repaired > 0) state.reports_rev.fetch_add(1);
    return {};
}

}  // namespace kestrova
