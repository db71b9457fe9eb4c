#include "state/intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "state/app_state.h"
#include "state/job_store.h"
#include "state/meta_store.h"
#include "state/recovery.h"
#include "reports/report_store.h"
#include "storage/event_dirs.h"

namespace kestrova {

namespace {

// The job stored for the device and clientJobId, with the file path of its row.
std::expected<std::optional<Job>, std::string> stored_job(Database& conn, std::string_view device_id,
                                                          std::string_view client_job_id) {
    auto row = find_job_row_by_client_id(conn, device_id, client_job_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Job>();
    auto stored = job_from_json((*row)->json);
    if (!stored) return std::unexpected(stored.error());
    stored->file_path = std::move((*row)->file_path);
    return std::optional<Job>(std::move(*stored));
}

}  // namespace

std::expected<std::optional<Job>, std::string> find_stored_job(AppState& state, std::string_view device_id,
                                                               std::string_view client_job_id) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return stored_job(***db, device_id, client_job_id);
}

namespace {

bool nothing_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

std::function<void(IntakeStep)>& step_hook() {
    static std::function<void(IntakeStep)> hook;
    return hook;
}

void step(IntakeStep s) {
    if (step_hook()) step_hook()(s);
}

// Records, before the photo moves into its folder, where it goes and the
// folder the move makes (empty when it stands already). The commit waits
// for the disk: a kill or a power cut after the move but before the job's
// commit leaves this record, and the next start removes what it names.
std::expected<void, std::string> record_move(Database& db, const std::filesystem::path& to,
                                             const std::filesystem::path& folder_made) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = upsert_meta(db, kUploadMoveToKey, to.string()); !r) return r;
    if (auto r = upsert_meta(db, kUploadMoveDirKey, folder_made.string()); !r) return r;
    return tx->commit();
}

std::expected<void, std::string> clear_record(Database& db) {
    if (auto r = delete_meta(db, kUploadMoveToKey); !r) return r;
    return delete_meta(db, kUploadMoveDirKey);
}

// Clears the record of a move that was undone, in a commit of its own.
void drop_record(Database& db) {
    if (auto tx = Transaction::begin(db)) {
        if (clear_record(db)) (void)tx->commit();
    }
}

// insert_job with the photo's place found on the held connection, inside the
// job's transaction, by `place`.
//
// A photo that moves is recorded first (record_move), in a commit before
// the job's transaction; the job's commit clears the record. To know the
// place before the record, `place` runs once in a transaction that is
// rolled back (a folder's new row goes with it), then again in the job's,
// with the database lock held throughout, so both give the same place.
template <class Place>
std::expected<IntakeResult, std::string> store_job(AppState& state, std::string_view device_id, Job job,
                                                   const std::filesystem::path& source, Place place) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;

    std::filesystem::path final_path;
    {
        auto look = Transaction::begin(conn);
        if (!look) return std::unexpected(look.error());
        auto placed = place(conn);
        if (!placed) return std::unexpected(placed.error());
        final_path = std::move(*placed);
        // A repeat: the device sent this clientJobId before.
        auto stored = stored_job(conn, device_id, job.client_job_id);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
            if (source != final_path) (void)::unlink(source.c_str());
            return IntakeResult{IntakeResult::Kind::duplicate, std::move(**stored)};
        }
    }  // rolled back

    job.file_path = final_path.string();
    // A job enters the store still named after the tablet that sent it; the
    // dispatcher later gives `device_name` the queue's name, so the sender's
    // name is kept apart for the console. A reprint brings its photo's.
    if (job.sender_name.empty()) job.sender_name = job.device_name;
    const bool move_needed = source != final_path;
    // A folder the move makes goes again when the job is not stored; one
    // that was there (the operator's, or another job's) stays.
    const auto folder = final_path.parent_path();
    const bool folder_made = move_needed && nothing_at(folder);
    if (move_needed) {
        if (auto r = record_move(conn, final_path, folder_made ? folder : std::filesystem::path()); !r)
            return std::unexpected(r.error());
        step(IntakeStep::Recorded);
    }
    auto undo = [&](bool moved) {
        if (moved) (void)::unlink(final_path.c_str());
        if (folder_made) (void)::rmdir(folder.c_str());
        if (move_needed) drop_record(conn);
    };

    std::optional<Transaction> tx;
    if (auto begun = Transaction::begin(conn); begun) {
        tx.emplace(std::move(*begun));
    } else {
        undo(false);
        return std::unexpected(begun.error());
    }
    // The job's row, its report entry and the record's clearing, written as
    // one: a failure before the commit rolls all of them back.
    auto write = [&]() -> std::expected<bool, std::string> {
        auto again = place(conn);
        if (!again) return std::unexpected(again.error());
        if (*again != final_path)
            return std::unexpected(fmt::format("Folder event berubah saat menyimpan: {}", again->string()));
        auto inserted = insert_job_row_if_new(conn, device_id, job);
        if (!inserted || !*inserted) return inserted;
        if (auto r = upsert_report_entry(conn, state.report_session_id, job); !r) return std::unexpected(r.error());
        if (move_needed)
            if (auto r = clear_record(conn); !r) return std::unexpected(r.error());
        return true;
    };
    auto written = write();
    if (!written || !*written) {
        // Not stored: either a failure, or another row that took the id
        // meanwhile, answered as a repeat.
        std::expected<std::optional<Job>, std::string> stored = std::optional<Job>();
        if (written) stored = stored_job(conn, device_id, job.client_job_id);
        tx.reset();
        undo(false);
        if (!written) return std::unexpected(written.error());
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::unexpected(std::string("Query returned no rows"));
        if (move_needed) (void)::unlink(source.c_str());
        return IntakeResult{IntakeResult::Kind::duplicate, std::move(**stored)};
    }
    if (move_needed) {
        if (auto moved = move_file(source, final_path); !moved) {
            tx.reset();
            undo(false);
            return std::unexpected(fmt::format("Gagal menyimpan file final: {}", moved.error()));
        }
        step(IntakeStep::Moved);
    }
    if (auto c = tx->commit(); !c) {
        tx.reset();
        undo(move_needed);
        return std::unexpected(c.error());
    }
    step(IntakeStep::Committed);
    db->release();
    state.gallery_rev.fetch_add(1);
    state.reports_rev.fetch_add(1);
    return IntakeResult{IntakeResult::Kind::created, std::move(job)};
}

}  // namespace

std::expected<IntakeResult, std::string> insert_job(AppState& state, std::string_view device_id, Job job,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& final_path) {
    return store_job(state, device_id, std::move(job), source,
                     [&](Database&) -> std::expected<std::filesystem::path, std::string> { return final_path; });
}

std::expected<IntakeResult, std::string> insert_uploaded_job(AppState& state, std::string_view device_id, Job job,
                                                             const std::filesystem::path& source,
                                                             std::string_view file_name) {
    const std::optional<std::string> event_id = job.event_id, event_name = job.event_name;
    return store_job(state, device_id, std::move(job), source,
                     [&](Database& conn) -> std::expected<std::filesystem::path, std::string> {
                         auto folder = event_dir_path(conn, state.photo_root, event_id, event_name);
                         if (!folder) return std::unexpected(folder.error());
                         return *folder / file_name;
                     });
}

void set_intake_step_hook(std::function<void(IntakeStep)> hook) { step_hook() = std::move(hook); }

void push_job_front(std::vector<Job>& jobs, Job job) { jobs.insert(jobs.begin(), std::move(job)); }

bool is_live_event(AppState& state, const std::optional<std::string>& event_id) {
    auto mem = state.state.lock();
    if (!mem) return false;
    const auto& live = (*mem)->live;
    return live && live->event_id == event_id;
}

}  // namespace kestrova
