#include "photos/tidy.h"

#include <filesystem>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "json/json.h"
#include "state/job_store.h"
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

}  // namespace

std::expected<TidyReport, std::string> tidy_photos_blocking(AppState& state) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());

    // Scan: one candidate per distinct photo path, in first-appearance order.
    std::vector<Candidate> candidates;
    {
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
        if (auto moved = move_file(from, to); !moved) {
            ++report.failed;
            continue;
        }
        // The rows follow the file; when they cannot, the file goes back to
        // where its rows still say it is.
        std::expected<int, std::string> changed = 0;
        if (auto db = state.db.lock(); !db) {
            changed = std::unexpected(db.error());
        } else {
            changed = repoint_job_files(***db, c.path, to.string());
        }
        if (!changed || *changed == 0) (void)move_file(to, from);
        if (!changed) return std::unexpected(changed.error());
        if (*changed == 0) {
            ++report.failed;
            continue;
        }
        moves.emplace_back(c.path, to.string());
    }

    report.moved = moves.size();
    if (report.moved > 0) state.gallery_rev.fetch_add(1);

    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    for (const auto& [from, to] : moves)
        for (Job& job : (*mem)->jobs)
            if (job.file_path == from) job.file_path = to;
    auto& untidy = (*mem)->untidy_photos;
    untidy = untidy > report.moved ? untidy - report.moved : 0;
    return report;
}

void write_tidy_report_json(const TidyReport& report, std::string& out) {
    json::Writer w(out);
    w.begin_object()
        .member("moved", report.moved)
        .member("failed", report.failed)
        .member("skippedBusy", report.skipped_busy)
        .member("root", report.root)
        .end_object();
}

}  // namespace kestrova
