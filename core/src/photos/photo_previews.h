#pragma once
// Pictures of job photos for the console: previews from the preview store
// (built once per photo content and size, then read from disk) and the whole
// photo file, both as Base64 text.
//
// Building a preview means decoding the whole photo, so builds are bounded:
// a process-wide set of permits (half the processors online, 1 to 4) is
// handed out first come, first served, and however many callers ask for one
// photo at once, one of them decodes it while the others wait for its result
// without holding a permit. A preview already stored is answered at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/previews.h"

namespace kestrova {

struct AppState;

// The answer of a picture command: Base64 of the bytes and their media type.
struct GalleryImage {
    std::string base64;
    std::string mime;
};

// {"base64":…,"mime":…}
void write_gallery_image(const GalleryImage& image, std::string& out);

// Only the exact text "display" asks for the display size; anything else
// (none included) for the tile.
PreviewSize preview_size_from_arg(const std::optional<std::string>& size);

// Half the processors online, at least 1 and at most 4 (1 when unknown).
unsigned preview_permit_count();

// Builds previews under a bounded number of permits, one build per photo at a time.
class PreviewBuilds {
public:
    explicit PreviewBuilds(unsigned permits);

    // The preview's JPEG bytes: the stored one, or one built from `file`
    // (and stored) under a permit. Errors are the console's texts.
    std::expected<std::string, std::string> get(const std::filesystem::path& data_dir, std::string_view key,
                                                const std::filesystem::path& file, PreviewSize size);

    // How many photos were decoded so far.
    std::uint64_t decodes() const { return decodes_.load(); }

private:
    struct Flight {
        PreviewSize size;
        bool done = false;
        std::optional<std::expected<std::string, std::string>> result;
    };
    void acquire();
    void release();
    void finish(const std::string& flight_key, const std::shared_ptr<Flight>& flight,
                std::optional<std::expected<std::string, std::string>> result);

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned free_;
    std::uint64_t next_ticket_ = 0;
    std::deque<std::uint64_t> waiting_;  // tickets in arrival order
    std::map<std::string, std::shared_ptr<Flight>> flights_;  // photo → the build under way
    std::atomic<std::uint64_t> decodes_{0};
};

// The builds of the whole process, created on first use.
PreviewBuilds& thumbnail_permits();

// One build: the stored preview when another build made it meanwhile, else
// decode, encode, store; a display build also stores the tile when missing.
// Counts its decode in `decodes` when given.
std::expected<std::string, std::string> build_preview(const std::filesystem::path& data_dir, std::string_view key,
                                                      const std::filesystem::path& file, PreviewSize size,
                                                      std::atomic<std::uint64_t>* decodes = nullptr);

// A job's preview, from the job's row: "Cetakan tidak ditemukan" without
// one, "File foto sudah dihapus dari disk" when its photo is gone (a stored
// preview is not answered then).
std::expected<GalleryImage, std::string> get_job_thumbnail(AppState& state, const std::string& job_id,
                                                           PreviewSize size);

// The whole photo file of a job as Base64; the lookups as get_job_thumbnail,
// then the file system's own text when the file cannot be read.
std::expected<std::string, std::string> get_job_file_base64(AppState& state, const std::string& job_id);

}  // namespace kestrova
