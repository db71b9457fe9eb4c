#pragma once
// POST /v1/jobs: a paired tablet hands over one photo to print.
//
// The body is multipart/form-data with a `metadata` part (a JobMetadata JSON
// object) and a `file` part (the photo), in either order. The photo is
// streamed into a staging file in `incoming` while it is hashed, never held
// whole in memory; the size cap is checked before each write. Every read of
// the body waits at most 30 s, and the body must keep a least pace
// (UploadPace) however often its bytes come. The staging file is removed on
// every way out (a refusal, a dropped connection) until verification
// (server/verify.h) takes it over; its outcome is the answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "proto/job.h"
#include "http/http.h"
#include "server/part_text.h"
#include "storage/event_dirs.h"

namespace kestrova {

struct AppState;

inline constexpr std::uint64_t kMaxUploadFileBytes = kMaxPhotoFileBytes;  // 48 MiB
// A job's metadata is a few hundred bytes of names and counts; the cap keeps a
// tablet from storing megabytes in a job row.
inline constexpr std::size_t kMaxMetadataBytes = 65'536;  // 64 KiB
inline constexpr std::chrono::milliseconds kUploadChunkTimeout{30'000};

// The least pace of an upload's body: from `window` after the body began,
// the last `window` of it must always have brought at least `min_bytes`,
// else it is refused (408 UPLOAD_TIMEOUT) and its staging file removed.
// Time is counted in steps of a twelfth of the window (5 s), and the rule
// is judged at the end of each step. 60 KiB a minute is 1 KiB/s on
// average: a tablet on weak Wi-Fi (10 KB/s, with stalls below the 30 s
// wait) brings ten times that, while a client that sends a byte now and
// then, to keep the 30 s wait from running out, is cut a minute after the
// body began, or after the last minute in which it sent enough.
struct UploadPace {
    std::chrono::milliseconds window{60'000};
    std::uint64_t min_bytes = 60 * 1024;
};
inline constexpr int kUploadPaceSteps = 12;  // per window

// The plain-text refusal of a request that is not multipart/form-data with a boundary.
inline constexpr std::string_view kMultipartContentTypeRefusal = "Invalid `boundary` for `multipart/form-data` request";

// The print metadata of one upload.
struct JobMetadata {
    std::string client_job_id;
    std::int32_t copies = 1;
    double frame_w_mm = 0;
    double frame_h_mm = 0;
    std::string output_intent;
    std::optional<JobTarget> target;
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
    std::optional<std::string> sha256;
    std::optional<std::string> layout;
    std::optional<double> bleed_mm;
    std::optional<double> offset_x_mm;
    std::optional<double> offset_y_mm;
};

// Reads a JobMetadata object: `clientJobId` and `copies` are required and
// never null; `copies` is a plain JSON integer within 32 bits; `frameWMm`,
// `frameHMm` and `outputIntent` may be left out but not null; the others may
// be null or left out. Unknown members are skipped; a member twice is an
// error. Errors name the member and its position.
json::Result<JobMetadata> read_job_metadata(const json::Value& v);
// The same from the metadata part's text; it then refuses a text longer than
// its limit in code points (`clientJobId` and `eventId` 128, `eventName` 200,
// `outputIntent` and `layout` 64, state/job_store.h) with
// "<key> terlalu panjang (paling banyak <N> karakter)".
std::expected<JobMetadata, std::string> job_metadata_from_json(std::string_view text);

// The streaming handler of POST /v1/jobs.
void upload_job(AppState& state, const http::Request& request, std::shared_ptr<http::Exchange> exchange);

// The same handler with another per-chunk wait and pace (tests use short ones).
struct UploadOptions {
    std::chrono::milliseconds chunk_timeout = kUploadChunkTimeout;
    UploadPace pace{};
};
void upload_job_with(AppState& state, const http::Request& request, std::shared_ptr<http::Exchange> exchange,
                     UploadOptions options);

}  // namespace kestrova
