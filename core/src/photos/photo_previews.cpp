#include "photos/photo_previews.h"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "json/json.h"
#include "photos/photo_files.h"
#include "state/app_state.h"

namespace kestrova {

void write_gallery_image(const GalleryImage& image, std::string& out) {
    json::Writer w(out);
    w.begin_object().member("base64", image.base64).member("mime", image.mime).end_object();
}

PreviewSize preview_size_from_arg(const std::optional<std::string>& size) {
    return size && *size == "display" ? PreviewSize::Display : PreviewSize::Tile;
}

unsigned preview_permit_count() {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return 1;
    return static_cast<unsigned>(std::clamp<long>(online / 2, 1, 4));
}

PreviewBuilds::PreviewBuilds(unsigned permits) : free_(std::max(1u, permits)) {}

void PreviewBuilds::acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    changed_.wait(lock, [&] { return free_ > 0 && waiting_.front() == ticket; });
    waiting_.pop_front();
    --free_;
    // The next in line may find a permit too.
    changed_.notify_all();
}

void PreviewBuilds::release() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    changed_.notify_all();
}

void PreviewBuilds::finish(const std::string& flight_key, const std::shared_ptr<Flight>& flight,
                           std::optional<std::expected<std::string, std::string>> result) {
    {
        std::lock_guard lock(mutex_);
        flight->result = std::move(result);
        flight->done = true;
        auto it = flights_.find(flight_key);
        if (it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    changed_.notify_all();
}

std::expected<std::string, std::string> PreviewBuilds::get(const std::filesystem::path& data_dir,
                                                           std::string_view key, const std::filesystem::path& file,
                                                           PreviewSize size) {
    // Builds are told apart by photo content; a photo without a proper key
    // has no stored preview, and its file stands for it instead.
    const std::string flight_key = is_preview_key(key) ? std::string(key) : "file:" + file.string();
    for (;;) {
        if (auto cached = read_cached_thumbnail(data_dir, key, size)) return std::move(*cached);

        std::shared_ptr<Flight> flight;
        {
            std::unique_lock lock(mutex_);
            auto it = flights_.find(flight_key);
            if (it == flights_.end()) {
                flight = std::make_shared<Flight>(Flight{size});
                flights_.emplace(flight_key, flight);
            } else {
                flight = it->second;
                changed_.wait(lock, [&] { return flight->done; });
                if (flight->size == size && flight->result) return *flight->result;
                // Another size was built (or the build failed midway): look again.
                continue;
            }
        }

        // This caller builds; whatever happens, the permit goes back and the
        // callers waiting on this photo are woken.
        struct Done {
            PreviewBuilds& self;
            const std::string& flight_key;
            const std::shared_ptr<Flight>& flight;
            bool permit = false;
            std::optional<std::expected<std::string, std::string>> result;
            ~Done() {
                if (permit) self.release();
                self.finish(flight_key, flight, std::move(result));
            }
        } done{*this, flight_key, flight};
        acquire();
        done.permit = true;
        auto built = build_preview(data_dir, key, file, size, &decodes_);
        done.result = built;
        return built;
    }
}

PreviewBuilds& thumbnail_permits() {
    static PreviewBuilds builds(preview_permit_count());
    return builds;
}

std::expected<std::string, std::string> build_preview(const std::filesystem::path& data_dir, std::string_view key,
                                                      const std::filesystem::path& file, PreviewSize size,
                                                      std::atomic<std::uint64_t>* decodes) {
    if (auto cached = read_cached_thumbnail(data_dir, key, size)) return std::move(*cached);

    auto reader = image::ImageReader::open(file.string());
    if (!reader) return std::unexpected(fmt::format("Preview foto tidak dapat dibaca: {}", reader.error()));
    auto format = reader->guess_format();
    if (!format) return std::unexpected(fmt::format("Format preview tidak dikenali: {}", format.error()));

    std::vector<PreviewSize> sizes{size};
    const bool tile_too = size == PreviewSize::Display && is_preview_key(key) &&
                          !read_cached_thumbnail(data_dir, key, PreviewSize::Tile);
    if (tile_too) sizes.push_back(PreviewSize::Tile);

    // The header gives the size (and refuses a picture above the decode
    // limit) before any pixel memory exists.
    auto dims = reader->dimensions();
    if (!dims) return std::unexpected(fmt::format("Preview foto rusak: {}", dims.error()));
    if (decodes) decodes->fetch_add(1);
    auto img = decode_preview(*reader, preview_decode_size(*dims, sizes));
    if (!img) return std::unexpected(fmt::format("Preview foto rusak: {}", img.error()));

    auto jpeg = make_thumbnail(*img, size);
    if (!jpeg) return std::unexpected(jpeg.error());
    store_thumbnail(data_dir, key, size, *jpeg);
    if (tile_too) {
        const PreviewSize tile[] = {PreviewSize::Tile};
        ensure_thumbnails(data_dir, key, *img, tile);
    }
    return std::move(*jpeg);
}

std::expected<GalleryImage, std::string> get_job_thumbnail(AppState& state, const std::string& job_id,
                                                           PreviewSize size) {
    auto photo = job_photo(state, job_id);
    if (!photo) return std::unexpected(photo.error());
    auto jpeg = thumbnail_permits().get(state.data_dir, photo->job.sha256, photo->path, size);
    if (!jpeg) return std::unexpected(jpeg.error());
    return GalleryImage{base64_encode(*jpeg), "image/jpeg"};
}

std::expected<std::string, std::string> get_job_file_base64(AppState& state, const std::string& job_id) {
    auto photo = job_photo(state, job_id);
    if (!photo) return std::unexpected(photo.error());
    auto bytes = read_file(photo->path);
    if (!bytes) return std::unexpected(bytes.error());
    return base64_encode(*bytes);
}

}  // namespace kestrova
