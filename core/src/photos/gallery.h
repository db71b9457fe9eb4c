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
#include "proto/answers.h"

namespace kestrova {

struct AppState;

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
