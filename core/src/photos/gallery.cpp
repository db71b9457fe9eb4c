#include "photos/gallery.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "json/json.h"
#include "photos/event_share_store.h"
#include "state/job_store.h"
#include "state/app_state.h"
#include "storage/event_dirs.h"

namespace kestrova {

bool is_gallery_photo(const Job& job) {
    return job.copy_index <= 1 && !job.reprint_of && !job.client_job_id.starts_with("reprint-");
}

std::int32_t printed_copies(const Job& job) {
    switch (job.state) {
        case JobState::Rejected:
        case JobState::Failed:
        case JobState::Canceled: return 0;
        default: return job.copy_total > 0 ? job.copy_total : job.copies;
    }
}

std::expected<std::vector<GalleryItem>, std::string> list_gallery_items_blocking(
    AppState& state, const std::optional<std::string>& event_id) {
    std::vector<Job> jobs;
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto read = each_event_job_row(***db, event_id, [&](std::string_view json, std::string_view file_path) {
            auto job = job_from_json(json);
            if (!job) return;
            job->file_path = std::string(file_path);
            jobs.push_back(std::move(*job));
        });
        if (!read) return std::unexpected(read.error());
    }

    // Copies of reprints filed under the same event, by the photo they
    // reprint; a split reprint's later sheets add nothing (the first sheet's
    // total holds the whole group).
    std::unordered_map<std::string, std::int64_t> reprinted;
    for (const Job& job : jobs)
        if (job.reprint_of && job.copy_index <= 1) reprinted[*job.reprint_of] += printed_copies(job);

    std::vector<GalleryItem> items;
    for (Job& job : jobs) {
        if (!is_gallery_photo(job) || job.event_id != event_id) continue;
        GalleryItem item;
        std::int64_t copies = printed_copies(job);
        if (auto it = reprinted.find(job.id); it != reprinted.end()) copies += it->second;
        item.copies_printed = static_cast<std::int32_t>(std::clamp<std::int64_t>(copies, INT32_MIN, INT32_MAX));
        if (!job.file_path.empty()) {
            std::error_code ec;
            item.file_available = std::filesystem::exists(std::filesystem::symlink_status(job.file_path, ec));
        }
        item.job_id = std::move(job.id);
        item.device_name = std::move(job.device_name);
        item.mime = std::move(job.mime);
        item.source_w = job.source_w;
        item.source_h = job.source_h;
        item.bytes = job.bytes;
        item.state = job.state;
        item.created_at_ms = job.created_at_ms;
        item.event_id = std::move(job.event_id);
        item.event_name = std::move(job.event_name);
        items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const GalleryItem& a, const GalleryItem& b) { return a.created_at_ms > b.created_at_ms; });
    return items;
}

std::expected<std::vector<GalleryEvent>, std::string> list_gallery_events_blocking(AppState& state) {
    std::vector<GalleryEventRow> rows;
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto read = gallery_event_rows(***db);
        if (!read) return std::unexpected(read.error());
        rows = std::move(*read);
    }
    // Newest photo first; between equals, the event changed most recently.
    std::sort(rows.begin(), rows.end(), [](const GalleryEventRow& a, const GalleryEventRow& b) {
        if (a.latest_at_ms != b.latest_at_ms) return a.latest_at_ms > b.latest_at_ms;
        return a.changed_at_ms > b.changed_at_ms;
    });
    std::vector<GalleryEvent> events;
    events.reserve(rows.size());
    for (GalleryEventRow& r : rows) {
        GalleryEvent e;
        e.event_id = std::move(r.event_id);
        e.event_name = r.event_name ? std::move(*r.event_name) : std::string(kNoEventName);
        e.photo_count = static_cast<std::uint64_t>(r.photo_count);
        e.latest_at_ms = r.latest_at_ms;
        events.push_back(std::move(e));
    }
    for (GalleryEvent& e : events) {
        auto share = load_event_share(state, e.event_id);
        if (!share) return std::unexpected(share.error());
        e.drive_enabled = share->enabled;
        e.share_url = std::move(share->share_url);
    }
    return events;
}

void write_gallery_items_json(const std::vector<GalleryItem>& items, std::string& out) {
    json::Writer w(out);
    w.begin_array();
    for (const GalleryItem& i : items) {
        w.begin_object()
            .member("jobId", i.job_id)
            .member("deviceName", i.device_name)
            .member("mime", i.mime)
            .member("sourceW", i.source_w)
            .member("sourceH", i.source_h)
            .member("bytes", i.bytes)
            .member("copiesPrinted", i.copies_printed)
            .member("state", to_text(i.state))
            .member("createdAtMs", i.created_at_ms)
            .member("fileAvailable", i.file_available)
            .member("eventId", i.event_id)
            .member("eventName", i.event_name)
            .end_object();
    }
    w.end_array();
}

void write_gallery_events_json(const std::vector<GalleryEvent>& events, std::string& out) {
    json::Writer w(out);
    w.begin_array();
    for (const GalleryEvent& e : events) {
        w.begin_object()
            .member("eventId", e.event_id)
            .member("eventName", e.event_name)
            .member("photoCount", e.photo_count)
            .member("latestAtMs", e.latest_at_ms)
            .member("driveEnabled", e.drive_enabled)
            .member("shareUrl", e.share_url)
            .end_object();
    }
    w.end_array();
}

}  // namespace kestrova
