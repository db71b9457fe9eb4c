#pragma once
// The gallery: the stored jobs seen from the operator's side, event by event.
// A photo stays in the gallery after it left the queue and after its file was
// deleted; copies after the first sheet of a copy group and reprints are not
// photos of their own (a reprint adds its copies to the photo it reprints).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "proto/job.h"

namespace kestrova {

struct AppState;

struct GalleryItem {
    std::string job_id;
    std::string device_name;
    std::string mime;
    std::int32_t source_w = 0;
    std::int32_t source_h = 0;
    std::uint64_t bytes = 0;
    std::int32_t copies_printed = 0;
    JobState state = JobState::Queued;
    std::int64_t created_at_ms = 0;
    bool file_available = false;
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
};

struct GalleryEvent {
    std::optional<std::string> event_id;
    std::string event_name;
    std::uint64_t photo_count = 0;
    std::int64_t latest_at_ms = 0;
    bool drive_enabled = false;
    std::string share_url;
};

// Which stored jobs are photos, and which are reprints counted towards a
// photo, is one rule for both lists (kGalleryPhotoWhere and
// kGalleryReprintWhere in db/schema.h): a photo's own job, not a later sheet
// of a copy group, not a reprint, not a job whose clientJobId begins
// "reprint-", whose fields the gallery reads have a job's types. A row that
// fails it is in neither list, so an event's count is its list's length.

// The copies a job counts towards its photo: none when rejected, failed or
// canceled; else its copy group's total, or its own copies.
std::int32_t printed_copies(JobState state, std::int32_t copies, std::int32_t copy_total);

// The photos of one event (none: the photos without an event), newest first.
std::expected<std::vector<GalleryItem>, std::string> list_gallery_items_blocking(
    AppState& state, const std::optional<std::string>& event_id);

// The events that have photos, newest photo first, with their share state.
std::expected<std::vector<GalleryEvent>, std::string> list_gallery_events_blocking(AppState& state);

void write_gallery_items_json(const std::vector<GalleryItem>& items, std::string& out);
void write_gallery_events_json(const std::vector<GalleryEvent>& events, std::string& out);

}  // namespace kestrova
