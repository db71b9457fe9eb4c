#pragma once
// The second half of an upload, run on the server's blocking pool: checks the
// metadata and the staged photo (hash, format by its first bytes, pixel
// count, decodability), makes the previews, builds the Job and has intake
// store it. It always removes the staging file when it ends, unless intake
// has moved it into the event folder. A job the tablet has already stored
// under the same clientJobId is answered before any preview is made for the
// resend: with that job when the photo is the same (its SHA-256), else with
// 409 CLIENT_JOB_ID_REUSED naming it. The previews wait beside the staging file, and the event folder and
// its `event_dirs` row are made in the job's transaction: an upload whose job
// is not stored (a twin stored it meanwhile, a failure, a stop) leaves none
// of them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "proto/device.h"
#include "proto/job.h"
#include "server/api_error.h"
#include "server/upload.h"

namespace kestrova {

struct AppState;

inline constexpr std::uint64_t kMaxUploadPixels = 80'000'000;

struct VerifyInput {
    std::string device_id;
    JobMetadata metadata;
    std::filesystem::path staging;  // removed by verification
    std::uint64_t bytes = 0;
    std::string sha256;  // of the file, lowercase hex
    std::int64_t upload_ms = 0;
};

struct VerifyOutcome {
    bool duplicate = false;  // the job stored earlier under the same clientJobId, of the same photo
    Job job;
};

// Checks and stores one upload. Before the photo is decoded, what its check
// holds in memory is reserved from the state's decode budget (waiting while
// the budget is spent) and given back as soon as the previews are made.
std::expected<VerifyOutcome, ApiError> verify_upload(AppState& state, VerifyInput input);

// Each verification thread keeps the coefficient memory of the progressive
// JPEGs it decodes for the next one, up to this much between decodes (the
// coefficients of an 11-megapixel photo without chroma subsampling, 22 with
// 4:2:0); a larger photo's is given back when its decode ends. While a photo
// decodes, its coefficients are counted in its reservation as before.
inline constexpr std::uint64_t kKeptCoefficientBytes = 64ull << 20;
image::CoefficientArena& verify_coefficient_arena();

// 415 DECODE_FAILED "File gambar rusak: {}" for a decoder's error text.
ApiError decode_failed_error(std::string_view decoder_error);

const PairedDevice* find_paired_device(const std::vector<PairedDevice>& devices, std::string_view device_id);
std::string device_name_or_default(const PairedDevice* device);

}  // namespace kestrova
