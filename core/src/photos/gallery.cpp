/*
 * Builds the operator's gallery from stored job rows: one list of an event's photos and one list
 * of the events that have photos, each then written as JSON. Each list reads its rows under the
 * database lock and releases it before touching the file system or the share store. Item lists
 * fold the copies of reprints into the photo they reprint, keyed by the reprinted job's id. Events
 * carry their share state, loaded one event at a time after the rows are sorted.
 */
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

// Example: a job with 2 copies in a group whose total is 6 counts 6; the same job with copy_total
// 0 counts 2; failed, it counts 0 whatever the numbers.
std::int32_t printed_copies(JobState state, std::int32_t copies, std::int32_t copy_total) {
    switch (state) {
        case JobState::Rejected:
        case JobState::Failed:
        case JobState::Canceled: return 0;
        default: return copy_total > 0 ? copy_total : copies;
    }
}

namespace {

// The rows' state texts are a job state's by the rows' rule.
JobState state_of(std::string_view text) { return parse_job_state(text).value_or(JobState::Queued); }

}  // namespace

// Both row sets are read under one hold of the database lock, so photos and reprints come from the
// same moment; the lock is released at the block's end, before any path is checked on disk.
std::expected<std::vector<GalleryItem>, std::string> list_gallery_items_blocking(
    AppState& state, const std::optional<std::string>& event_id) {
    std::vector<GalleryPhotoRow> photos;
    std::vector<GalleryReprintRow> reprints;
    {
        auto db = state.db.lock();
        if (!db) return std::unexpected(db.error());
        auto read = gallery_photo_rows(***db, event_id);
        if (!read) return std::unexpected(read.error());
        photos = std::move(*read);
        auto again = gallery_reprint_rows(***db, event_id);
        if (!again) return std::unexpected(again.error());
        reprints = std::move(*again);
    }

    // Copies of reprints filed under the same event, by the photo they
    // reprint; a split reprint's later sheets add nothing (the first sheet's
    // total holds the whole group).
    std::unordered_map<std::string, std::int64_t> reprinted;
    // Summed as 64-bit so that many reprints of one photo cannot overflow before the clamp below;
    // a reprint whose photo is not in this list adds to nothing shown.
    for (const GalleryReprintRow& r : reprints)
        reprinted[r.reprint_of] += printed_copies(state_of(r.state), r.copies, r.copy_total);

    std::vector<GalleryItem> items;
    items.reserve(photos.size());
    for (GalleryPhotoRow& row : photos) {
        GalleryItem item;
        item.state = state_of(row.state);
        std::int64_t copies = printed_copies(item.state, row.copies, row.copy_total);
        if (auto it = reprinted.find(row.id); it != reprinted.end()) copies += it->second;
        // The total is clamped into the 32-bit field, so a sum above INT32_MAX shows as INT32_MAX
        // instead of wrapping.
        item.copies_printed = static_cast<std::int32_t>(std::clamp<std::int64_t>(copies, INT32_MIN, INT32_MAX));
        if (!row.file_path.empty()) {
            std::error_code ec;
            // symlink_status does not follow a link, so a symbolic link left at the path counts as
            // available even when its target is gone; an error from the check leaves the status
            // unknown, which exists() answers false.
            item.file_available = std::filesystem::exists(std::filesystem::symlink_status(row.file_path, ec));
        }
        item.job_id = std::move(row.id);
        item.device_name = std::move(row.device_name);
        item.sender_name = std::move(row.sender_name);
        item.mime = std::move(row.mime);
        item.source_w = row.source_w;
        item.source_h = row.source_h;
        item.bytes = row.bytes;
        item.created_at_ms = row.created_at_ms;
        item.event_id = std::move(row.event_id);
        item.event_name = std::move(row.event_name);
        items.push_back(std::move(item));
    }
    // stable_sort keeps the rows' own order among photos created in the same millisecond.
    std::stable_sort(items.begin(), items.end(),
                     [](const GalleryItem& a, const GalleryItem& b) { return a.created_at_ms > b.created_at_ms; });
    return items;
}

// One failing share lookup fails the whole list, not just that event.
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
        // An event row without a name is shown under kNoEventName.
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

// The Writer appends to `out`; the layout of each entry is write_gallery_item's.
void write_gallery_items_json(const std::vector<GalleryItem>& items, std::string& out) {
    json::Writer w(out);
    write_list(w, items, write_gallery_item);
}

void write_gallery_events_json(const std::vector<GalleryEvent>& events, std::string& out) {
    json::Writer w(out);
    write_list(w, events, write_gallery_event);
}

}  // namespace kestrova
