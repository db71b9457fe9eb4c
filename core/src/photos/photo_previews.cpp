/*
 * Serves job photo previews and whole photo files to the console. Requests go through one
 * process-wide PreviewBuilds: a stored preview answers on the caller's thread, otherwise the
 * request joins or opens a flight keyed by photo content, and a pool thread runs build_preview
 * once for it and answers every waiter. Waiters for the other size are sent round through request
 * again after the build. The job helpers first resolve the job's row with job_photo and use its
 * sha256 as the preview key.
 */
#include "photos/photo_previews.h"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/memory_budget.h"
#include "json/json.h"
#include "photos/photo_files.h"
#include "state/app_state.h"
#include "storage/event_dirs.h"

namespace kestrova {

void write_gallery_image(const GalleryImage& image, std::string& out) {
    json::Writer w(out);
    write_gallery_image(w, image);
}

// Example: "display" gives Display; "Display", "" or no value give Tile.
PreviewSize preview_size_from_arg(const std::optional<std::string>& size) {
    return size && *size == "display" ? PreviewSize::Display : PreviewSize::Tile;
}

// Example: 8 processors online give 4, 16 give 4 (clamped), 3 give 1, and a failed sysconf gives
// 1.
unsigned preview_permit_count() {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return 1;
    return static_cast<unsigned>(std::clamp<long>(online / 2, 1, 4));
}

// Zero permits are raised to one thread, so builds always have somewhere to run.
PreviewBuilds::PreviewBuilds(unsigned permits) : builders_(std::max(1u, permits)) {}

PreviewBuilds::~PreviewBuilds() = default;

void PreviewBuilds::set_before_build(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_build_ = std::move(hook);
}

void PreviewBuilds::request(const std::filesystem::path& data_dir, std::string_view key,
                            const std::filesystem::path& file, PreviewSize size, PreviewDone done,
                            MemoryBudget* budget) {
    // The stored preview is read outside the lock; a preview stored between this read and the
    // flight lookup is caught again by build_preview's own read.
    if (auto cached = read_cached_thumbnail(data_dir, key, size)) {
        done(PreviewOutcome{std::move(*cached), nullptr});
        return;
    }
    // Builds are told apart by photo content; a photo without a proper key
    // has no stored preview, and its file stands for it instead.
    std::string flight_key = is_preview_key(key) ? std::string(key) : "file:" + file.string();
    {
        std::lock_guard lock(mutex_);
        auto it = flights_.find(flight_key);
        if (it != flights_.end()) {
            // The photo is being built (or queued): its result answers this
            // caller too, or, for another size, sends it round again.
            it->second->waiters.push_back({size, std::move(done)});
            return;
        }
        // The flight keeps copies of the paths and key, so the build does not depend on the
        // caller's arguments outliving this call.
        auto flight = std::make_shared<Flight>(Flight{data_dir, std::string(key), file, size, budget, {}});
        flight->waiters.push_back({size, std::move(done)});
        flights_.emplace(flight_key, std::move(flight));
    }
    // Only the flight's key is captured; the build looks the flight up again, so waiters added
    // until it finishes are all answered.
    builders_.post([this, flight_key = std::move(flight_key)] { build(flight_key); });
}

void PreviewBuilds::build(const std::string& flight_key) {
    std::shared_ptr<Flight> flight;
    std::function<void()> before;
    {
        std::lock_guard lock(mutex_);
        // at() cannot miss here: a flight is only erased by its own build, after this lookup.
        flight = flights_.at(flight_key);
        before = before_build_;
    }
    PreviewOutcome outcome;
    try {
        // The test hook runs inside the try, so a hook that throws is delivered to waiters like a
        // failed build.
        if (before) before();
        outcome.result = build_preview(flight->data_dir, flight->key, flight->file, flight->size, flight->budget,
                                       &decodes_);
    } catch (...) {
        outcome.died = std::current_exception();
    }
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        // Erased and emptied in one locked step: a request arriving after this starts a new flight
        // instead of joining one whose waiters were already taken.
        flights_.erase(flight_key);
        waiters = std::move(flight->waiters);
    }
    for (auto& w : waiters) {
        // A build that threw answers every waiter with its exception, whatever size they asked
        // for.
        if (w.size == flight->size || outcome.died) {
            w.done(outcome);
        } else {
            // Another size was built (a display build stores the tile too):
            // the stored one answers, or this size is built in its turn.
            request(flight->data_dir, flight->key, flight->file, w.size, std::move(w.done), flight->budget);
        }
    }
}

PreviewResult PreviewBuilds::get(const std::filesystem::path& data_dir, std::string_view key,
                                 const std::filesystem::path& file, PreviewSize size, MemoryBudget* budget) {
    // Shared so the callback, which may run on a build thread after this frame, keeps the promise
    // alive.
    auto answer = std::make_shared<std::promise<PreviewOutcome>>();
    auto future = answer->get_future();
    request(data_dir, key, file, size, [answer](const PreviewOutcome& o) { answer->set_value(o); }, budget);
    // Blocks this thread until the answer arrives; take() rethrows a build's exception here.
    return future.get().take();
}

PreviewBuilds& thumbnail_permits() {
    // Never destroyed: its threads live as long as the process, like the
    // other long-running threads, and are not joined on the way out.
    static PreviewBuilds* builds = new PreviewBuilds(preview_permit_count());
    return *builds;
}

std::expected<std::string, std::string> build_preview(const std::filesystem::path& data_dir, std::string_view key,
                                                      const std::filesystem::path& file, PreviewSize size,
                                                      MemoryBudget* budget, std::atomic<std::uint64_t>* decodes) {
    // Another build may have stored this preview since the request checked.
    if (auto cached = read_cached_thumbnail(data_dir, key, size)) return std::move(*cached);

    // Declared before the reader and the picture, so given back after both
    // are gone, on every way out.
    MemoryBudget::Reservation memory;
    // open_regular_file refuses a file above kMaxPhotoFileBytes before any decode.
    auto opened = open_regular_file(file, kMaxPhotoFileBytes);
    if (!opened) return std::unexpected(fmt::format("Preview foto tidak dapat dibaca: {}", opened.error().text()));
    const std::uint64_t file_bytes = opened->size;
    auto reader = image::ImageReader::from_file(std::move(*opened), kMaxPhotoFileBytes);
    auto format = reader.guess_format();
    if (!format) return std::unexpected(fmt::format("Format preview tidak dikenali: {}", format.error()));

    std::vector<PreviewSize> sizes{size};
    // The tile is added only for a proper content key whose tile is not yet stored; a file-keyed
    // build stores nothing for the tile.
    const bool tile_too = size == PreviewSize::Display && is_preview_key(key) &&
                          !read_cached_thumbnail(data_dir, key, PreviewSize::Tile);
    if (tile_too) sizes.push_back(PreviewSize::Tile);

    // The header gives the size (and refuses a picture above the decode
    // limit) before any pixel memory exists.
    auto dims = reader.dimensions();
    if (!dims) return std::unexpected(fmt::format("Preview foto rusak: {}", dims.error()));
    // One decode size serves every size in the list, so the tile is made from the same decoded
    // image.
    const image::Size decode_size = preview_decode_size(*dims, sizes);
    // Reserved before the rest of the file is read and decoded.
    if (budget) {
        auto cost = decode_preview_cost(reader, decode_size);
        if (!cost) return std::unexpected(fmt::format("Preview foto rusak: {}", cost.error()));
        // Reserved after the header gives the size but before pixel data is decoded, so builds and
        // uploads share the same limit.
        memory = budget->reserve(preview_decode_memory(file_bytes, *cost));
    }
    if (decodes) decodes->fetch_add(1);
    auto img = decode_preview(reader, decode_size);
    if (!img) return std::unexpected(fmt::format("Preview foto rusak: {}", img.error()));

    auto jpeg = make_thumbnail(*img, size);
    if (!jpeg) return std::unexpected(jpeg.error());
    // The requested size is stored before the tile, and the tile is made from the already decoded
    // image rather than a second decode.
    store_thumbnail(data_dir, key, size, *jpeg);
    if (tile_too) {
        const PreviewSize tile[] = {PreviewSize::Tile};
        ensure_thumbnails(data_dir, key, *img, tile);
    }
    return std::move(*jpeg);
}

void request_job_thumbnail(AppState& state, const std::string& job_id, PreviewSize size, PreviewDone done) {
    auto photo = job_photo(state, job_id);
    if (!photo) {
        // A failed lookup is answered on the caller's thread, without any build.
        done(PreviewOutcome{std::unexpected(photo.error()), nullptr});
        return;
    }
    thumbnail_permits().request(state.data_dir, photo->job.sha256, photo->path, size, std::move(done),
                                state.decode_budget.get());
}

// Encoded as Base64 with the JPEG MIME type, matching the {"base64","mime"} layout.
GalleryImage gallery_jpeg(std::string_view jpeg) { return GalleryImage{base64_encode(jpeg), "image/jpeg"}; }

std::expected<GalleryImage, std::string> get_job_thumbnail(AppState& state, const std::string& job_id,
                                                           PreviewSize size) {
    auto photo = job_photo(state, job_id);
    if (!photo) return std::unexpected(photo.error());
    auto jpeg = thumbnail_permits().get(state.data_dir, photo->job.sha256, photo->path, size, state.decode_budget.get());
    if (!jpeg) return std::unexpected(jpeg.error());
    return gallery_jpeg(*jpeg);
}

std::expected<std::string, std::string> get_job_file_base64(AppState& state, const std::string& job_id) {
    auto photo = job_photo(state, job_id);
    if (!photo) return std::unexpected(photo.error());
    // Read under the same size limit as uploads, through job_photo's path.
    auto bytes = read_regular_file(photo->path, kMaxPhotoFileBytes);
    if (!bytes) return std::unexpected(bytes.error().text());
    return base64_encode(*bytes);
}

}  // namespace kestrova
