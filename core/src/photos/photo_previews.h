#pragma once
// Pictures of job photos for the console: previews from the preview store
// (built once per photo content and size, then read from disk) and the whole
// photo file, both as Base64 text.
//
// Building a preview means decoding the whole photo, so builds are bounded:
// a process-wide set of build threads (half the processors online, 1 to 4)
// takes them first come, first served, and however many callers ask for one
// photo at once, it is decoded once and every caller gets the result. A
// preview already stored is answered at once; a caller never waits on the
// command's own thread. A build reserves its decode's memory from the decode
// budget the uploads share before it reads the rest of the photo, so builds
// and uploads together stay within it.

#include <atomic>
#include <exception>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_pool.h"
#include "storage/previews.h"
#include "proto/answers.h"

namespace kestrova {

struct AppState;
class MemoryBudget;

// {"base64":…,"mime":…}
void write_gallery_image(const GalleryImage& image, std::string& out);

// Only the exact text "display" asks for the display size; anything else
// (none included) for the tile.
PreviewSize preview_size_from_arg(const std::optional<std::string>& size);

// Half the processors online, at least 1 and at most 4 (1 when unknown).
unsigned preview_permit_count();

using PreviewResult = std::expected<std::string, std::string>;

// What a preview request is answered: the JPEG bytes or the console's text,
// or the failure of a build that died midway.
struct PreviewOutcome {
    PreviewResult result;
    std::exception_ptr died;
    // The result, or the build's failure thrown again.
    PreviewResult take() const {
        if (died) std::rethrow_exception(died);
        return result;
    }
};
using PreviewDone = std::function<void(const PreviewOutcome&)>;

// Builds previews on threads of its own, one per permit, one build per photo
// at a time. Callers never wait for a permit or for another caller's build
// on their own thread: a request that finds no stored preview is queued (or
// joins the build of its photo under way) and answered from the build's
// thread, so the command pool stays free for everything else.
class PreviewBuilds {
public:
    explicit PreviewBuilds(unsigned permits);
    ~PreviewBuilds();  // finishes the queued builds, then joins

    // Answers `done` with the preview's JPEG bytes: at once, on the calling
    // thread, when it is stored; otherwise from a build thread once built
    // (and stored). Errors are the console's texts. A build reserves its
    // memory from `budget` when one is given.
    void request(const std::filesystem::path& data_dir, std::string_view key, const std::filesystem::path& file,
                 PreviewSize size, PreviewDone done, MemoryBudget* budget = nullptr);

    // The same, waiting for the answer (a build that died is thrown again).
    PreviewResult get(const std::filesystem::path& data_dir, std::string_view key, const std::filesystem::path& file,
                      PreviewSize size, MemoryBudget* budget = nullptr);

    // How many photos were decoded so far.
    std::uint64_t decodes() const { return decodes_.load(); }

    // For tests: runs on the build thread before each build.
    void set_before_build(std::function<void()> hook);

private:
    struct Waiter {
        PreviewSize size;
        PreviewDone done;
    };
    struct Flight {
        std::filesystem::path data_dir;
        std::string key;
        std::filesystem::path file;
        PreviewSize size;
        MemoryBudget* budget;
        std::vector<Waiter> waiters;
    };
    void build(const std::string& flight_key);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;  // photo → its build, queued or under way
    std::function<void()> before_build_;
    std::atomic<std::uint64_t> decodes_{0};
    ThreadPool builders_;  // last: joined before the rest goes
};

// The builds of the whole process, created on first use.
PreviewBuilds& thumbnail_permits();

// One build: the stored preview when another build made it meanwhile, else
// decode, encode, store; a display build also stores the tile when missing.
// The decode's memory (preview_decode_memory) is reserved from `budget`, when
// given, once the header is known and until the previews are stored; a photo
// that needs more than the whole budget waits until nothing else holds any.
// Counts its decode in `decodes` when given.
std::expected<std::string, std::string> build_preview(const std::filesystem::path& data_dir, std::string_view key,
                                                      const std::filesystem::path& file, PreviewSize size,
                                                      MemoryBudget* budget = nullptr,
                                                      std::atomic<std::uint64_t>* decodes = nullptr);

// A job's preview, from the job's row: "Cetakan tidak ditemukan" without
// one, "File foto sudah dihapus dari disk" when its photo is gone (a stored
// preview is not answered then). `done` gets the preview's JPEG bytes,
// once: on the calling thread after a failed lookup or for a stored
// preview, else from the build's thread.
void request_job_thumbnail(AppState& state, const std::string& job_id, PreviewSize size, PreviewDone done);

// The answer of get_job_thumbnail for a preview's JPEG bytes.
GalleryImage gallery_jpeg(std::string_view jpeg);

// The same, waiting for the answer.
std::expected<GalleryImage, std::string> get_job_thumbnail(AppState& state, const std::string& job_id,
                                                           PreviewSize size);

// The whole photo file of a job as Base64; the lookups as get_job_thumbnail,
// then the file system's own text when the file cannot be read. Only a
// regular file is read (a pipe, a device or a folder named by the row answers
// at once), and one above the upload limit answers "Ukuran file melebihi 48 MiB".
std::expected<std::string, std::string> get_job_file_base64(AppState& state, const std::string& job_id);

}  // namespace kestrova
