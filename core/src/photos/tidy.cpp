#include "photos/tidy.h"

#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "json/json.h"
#include "db/database.h"
#include "state/job_store.h"
#include "state/meta_store.h"
#include "state/recovery.h"
#include "proto/job.h"
#include "state/app_state.h"
#include "storage/event_dirs.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

struct Candidate {
    std::string path;
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
    std::int64_t created_at_ms = 0;
    bool idle = true;
};

// The part of the file name after its last dot, as it stands; "jpg" without
// one or when it is not valid UTF-8.
std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 >= name.size()) return "jpg";
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return "jpg";
    return ext;
}

std::function<void(TidyStep)>& step_hook() {
    static std::function<void(TidyStep)> hook;
    return hook;
}

void step(TidyStep s) {
    if (step_hook()) step_hook()(s);
}

// Records the move before the file moves.
std::expected<void, std::string> record_move(Database& db, const std::string& from, const std::string& to) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = upsert_meta(db, kPhotoMoveFromKey, from); !r) return r;
    if (auto r = upsert_meta(db, kPhotoMoveToKey, to); !r) return r;
    return tx->commit();
}

// While it lives, the connection's commits return without waiting for the
// disk (`synchronous` NORMAL: the log is synced at its next synced commit or
// copy); then the connection's own setting is back.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(Database& db) : db_(db) {
        auto st = db_.prepare("PRAGMA synchronous");
        if (!st || !st->step().value_or(false)) return;
        const std::int64_t level = st->int64(0);
        if (level <= 1) return;  // OFF or NORMAL already
        if (db_.exec("PRAGMA synchronous=NORMAL")) restore_ = "PRAGMA synchronous=" + std::to_string(level);
    }
    ~UnsyncedCommits() {
        if (!restore_.empty()) (void)db_.exec(restore_);
    }
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    Database& db_;
    std::string restore_;
};

// Points the rows at the new place and clears the record, together. This
// commit need not wait for the disk: the record it clears is there already,
// and until the commit follows it, a start after a power cut finds the file
// at its new place and points the rows there from the record all the same.
// The next record's commit, which does wait, takes this one along, as the
// log is written in order.
std::expected<int, std::string> point_rows(Database& db, const std::string& from, const std::string& to) {
    UnsyncedCommits unsynced(db);
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto changed = repoint_job_files(db, from, to);
    if (!changed) return changed;
    if (auto r = delete_meta(db, kPhotoMoveFromKey); !r) return std::unexpected(r.error());
    if (auto r = delete_meta(db, kPhotoMoveToKey); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return changed;
}

// Clears the record of a move that did not happen or was undone.
void clear_record(AppState& state) {
    if (auto db = state.db.lock()) {
        (void)delete_meta(***db, kPhotoMoveFromKey);
        (void)delete_meta(***db, kPhotoMoveToKey);
    }
}

}  // namespace

void set_tidy_step_hook(std::function<void(TidyStep)> hook) { step_hook() = std::move(hook); }

std::expected<TidyReport, std::string> tidy_photos_blocking(AppState& state) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());

    // What a run stopped midway left is finished first.
    auto finished = finish_interrupted_photo_move(state);
    if (!finished) return std::unexpected(finished.error());
    if (*finished) state.gallery_rev.fetch_add(1);

    // Scan: one candidate per distinct photo path, in first-appearance order.
    std::vector<Candidate> candidates;
    if (!state.stopping.load()) {
        std::unordered_map<std::string, std::size_t> by_path;
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto read = each_job_with_file(***db, [&](std::string_view json, std::string_view file_path) {
            auto job = job_from_json(json);
            if (!job) return;
            const bool terminal = is_terminal(job->state);
            auto [it, fresh] = by_path.try_emplace(std::string(file_path), candidates.size());
            if (!fresh) {
                if (!terminal) candidates[it->second].idle = false;
                return;
            }
            candidates.push_back({std::string(file_path), job->event_id, job->event_name, job->created_at_ms, terminal});
        });
        if (!read) return std::unexpected(read.error());
    }

    TidyReport report;
    report.root = utf8_lossy(state.photo_root.native());
    std::vector<std::pair<std::string, std::string>> moves;
    for (const Candidate& c : candidates) {
        // A stop ends the run between two photos: each move so far is
        // complete, and the next run does the rest. The stop waits for the
        // move marked here to end before it counts the time it gives to
        // the clicked commands.
        const auto move = state.photo_move.begin_unless_stopping(state.stopping);
        if (!move) break;
        const fs::path from(c.path);
        if (path_is_under(from, state.photo_root)) continue;
        std::error_code ec;
        if (!fs::is_regular_file(from, ec)) continue;
        if (!c.idle) {
            ++report.skipped_busy;
            continue;
        }
        auto dir = ensure_event_dir(state.db, state.photo_root, c.event_id, c.event_name);
        if (!dir) {
            ++report.failed;
            continue;
        }
        const fs::path to = *dir / photo_file_name(c.created_at_ms, extension_of(from));
        {
            auto db = state.db.lock();
            if (!db) return std::unexpected(db.error());
            if (auto r = record_move(***db, c.path, to.string()); !r) return std::unexpected(r.error());
        }
        step(TidyStep::Recorded);
        if (auto moved = move_file(from, to); !moved) {
            clear_record(state);
            ++report.failed;
            continue;
        }
        step(TidyStep::Moved);
        // The rows follow the file; when they cannot, the file goes back to
        // where its rows still say it is.
        std::expected<int, std::string> changed = 0;
        if (auto db = state.db.lock(); !db) {
            changed = std::unexpected(db.error());
        } else {
            changed = point_rows(***db, c.path, to.string());
        }
        if (!changed || *changed == 0) {
            // Back where the rows still say it is; a record left when this
            // fails too lets the next start or run finish it.
            if (move_file(to, from)) clear_record(state);
        }
        if (!changed) return std::unexpected(changed.error());
        if (*changed == 0) {
            ++report.failed;
            continue;
        }
        step(TidyStep::RowsPointed);
        moves.emplace_back(c.path, to.string());
    }

    report.moved = moves.size();
    if (report.moved > 0) state.gallery_rev.fetch_add(1);

    // The queue follows in one pass: each job looks its path up among the
    // moves (each path moved at most once).
    std::unordered_map<std::string_view, std::string_view> moved_to;
    moved_to.reserve(moves.size());
    for (const auto& [from, to] : moves) moved_to.emplace(from, to);
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    if (!moved_to.empty()) {
        for (Job& job : (*mem)->jobs.edit())
            if (auto it = moved_to.find(job.file_path); it != moved_to.end()) job.file_path = it->second;
    }
    auto& untidy = (*mem)->untidy_photos;
    untidy = untidy > report.moved ? untidy - report.moved : 0;
    return report;
}

void write_tidy_report_json(const TidyReport& report, std::string& out) {
    json::Writer w(out);
    write_tidy_report(w, report);
}

}  // namespace kestrova
