#include "server/verify.h"

#include "http/http.h"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "server/registration.h"
#include "state/app_state.h"
#include "state/intake.h"
#include "state/job_log.h"
#include "state/job_store.h"
#include "reports/report_store.h"
#include "storage/event_dirs.h"
#include "storage/previews.h"

namespace kestrova {

namespace {

std::int64_t saturating_since(std::uint64_t now, std::uint64_t start) {
    return now > start ? static_cast<std::int64_t>(std::min<std::uint64_t>(now - start, INT64_MAX)) : 0;
}

// Removes the staging file when verification ends, whatever the outcome.
// Once intake has moved it into place there is nothing left to remove.
struct StagingGuard {
    std::filesystem::path path;
    ~StagingGuard() {
        if (!path.empty()) (void)::unlink(path.c_str());
    }
};

Job build_job(const VerifyInput& in, const JobMetadata& m, std::string device_name, bool auto_print,
              image::Format format, image::Size size, std::int64_t created_at_ms, std::int64_t verify_ms) {
    Job j;
    j.id = uuid_v4();
    j.client_job_id = m.client_job_id;
    j.device_name = std::move(device_name);
    j.target = m.target.value_or(JobTarget::Auto);
    j.role = j.target == JobTarget::Second ? Role::Second : Role::Main;
    if (!auto_print) j.route_note = std::string(kAutoPrintOffNote);
    j.state = auto_print ? JobState::Queued : JobState::Canceled;
    j.copies = std::clamp(m.copies, 1, 20);
    j.copy_index = 0;
    j.copy_total = 0;
    j.source_w = static_cast<std::int32_t>(size.width);
    j.source_h = static_cast<std::int32_t>(size.height);
    j.bytes = in.bytes;
    j.mime = std::string(image::format_mime(format));
    j.sha256 = in.sha256;
    // NaN is not below 0 and stays as sent; the stored form writes it as 0.0.
    j.frame_w_mm = m.frame_w_mm < 0 ? 0 : m.frame_w_mm;
    j.frame_h_mm = m.frame_h_mm < 0 ? 0 : m.frame_h_mm;
    j.output_intent = m.output_intent == "borderless" ? "borderless" : "bordered";
    j.event_id = m.event_id;
    j.event_name = m.event_name;
    j.created_at_ms = created_at_ms;
    if (!auto_print) j.finished_at_ms = created_at_ms;
    if (m.layout || m.bleed_mm || m.offset_x_mm || m.offset_y_mm)
        j.sender = SenderSheet{m.layout, m.bleed_mm, m.offset_x_mm, m.offset_y_mm};
    j.timeline = JobTimeline{in.upload_ms, verify_ms, std::nullopt, std::nullopt};
    return j;
}

// The answer to a clientJobId the tablet has stored a job under: that job
// when this is its photo again, else a refusal naming it. A tablet that
// starts its numbering again (reinstalled, or paired again after being
// removed) must not be told that a photo printed when none does.
std::expected<VerifyOutcome, ApiError> resend_answer(Job stored, std::string_view sha256) {
    if (!http::iequals(stored.sha256, sha256)) return std::unexpected(client_job_id_reused(stored.id));
    return VerifyOutcome{true, std::move(stored)};
}

}  // namespace

ApiError decode_failed_error(std::string_view decoder_error) {
    return api_error(415, api_code::kDecodeFailed, fmt::format(fmt::runtime(api_message::kImageBroken), decoder_error));
}

const PairedDevice* find_paired_device(const std::vector<PairedDevice>& devices, std::string_view device_id) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const PairedDevice& d) { return d.device_id == device_id; });
    return it == devices.end() ? nullptr : &*it;
}

std::string device_name_or_default(const PairedDevice* device) { return device ? device->name : "Tablet"; }

image::CoefficientArena& verify_coefficient_arena() {
    thread_local image::CoefficientArena arena(kKeptCoefficientBytes);
    return arena;
}

std::expected<VerifyOutcome, ApiError> verify_upload(AppState& state, VerifyInput in) {
    StagingGuard staging{in.staging};
    const std::uint64_t t0 = now_ms();
    const JobMetadata& m = in.metadata;

    if (is_blank(m.client_job_id))
        return std::unexpected(api_error(400, api_code::kJobInvalid, api_message::kJobInvalid));

    std::string device_name;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(internal_error(mem.error()));
        device_name = device_name_or_default(find_paired_device((*mem)->devices, in.device_id));
    }

    if (m.sha256 && !http::iequals(*m.sha256, in.sha256))
        return std::unexpected(api_error(422, api_code::kHashMismatch, api_message::kHashMismatch));

    image::Format format;
    image::Size size;
    MemoryBudget::Reservation decode_memory;  // declared before the reader, so released after it
    std::vector<PreviewSize> previews{PreviewSize::Tile};
    if (is_live_event(state, m.event_id)) previews.push_back(PreviewSize::Display);
    UploadPreviews made_previews(state.data_dir, in.staging, in.sha256);
    {
        auto reader = image::ImageReader::open(in.staging.string());
        // A stop that cut the uploads removed the staging file: no refusal of the photo.
        if (!reader && state.incoming.cut())
            return std::unexpected(internal_error(api_message::kUploadCutByStop));
        if (!reader)
            return std::unexpected(api_error(
                415, api_code::kDecodeFailed, fmt::format(fmt::runtime(api_message::kImageUnreadable), reader.error())));
        auto guessed = reader->guess_format();
        if (!guessed)
            return std::unexpected(api_error(
                415, api_code::kDecodeFailed, fmt::format(fmt::runtime(api_message::kImageUnreadable), guessed.error())));
        if (!*guessed) return std::unexpected(api_error(415, api_code::kMimeInvalid, api_message::kMimeUnknown));
        format = **guessed;
        if (!image::is_decodable(format))
            return std::unexpected(api_error(415, api_code::kMimeInvalid, api_message::kMimeNotAllowed));

        auto dims = reader->dimensions();
        if (!dims) return std::unexpected(decode_failed_error(dims.error()));
        size = *dims;
        if (static_cast<std::uint64_t>(size.width) * size.height > kMaxUploadPixels)
            return std::unexpected(api_error(413, api_code::kImageTooLarge, api_message::kImageTooLarge));

        // The decode's memory is reserved from the shared budget first; the
        // wait, when the budget is spent, holds no lock and runs on the
        // blocking pool, never on a connection's thread.
        const image::Size decode_size = preview_decode_size(size, previews);
        auto cost = decode_preview_cost(*reader, decode_size);
        if (!cost) return std::unexpected(decode_failed_error(cost.error()));
        decode_memory = state.decode_budget->reserve(preview_decode_memory(in.bytes, *cost));

        // Every compressed block of the picture is decoded and checked; a JPEG
        // is only put out at the smallest scale the previews still need, which
        // finds the same faults as a full-size decode at a fraction of the cost.
        auto img = decode_preview(*reader, decode_size, &verify_coefficient_arena());
        if (!img) return std::unexpected(decode_failed_error(img.error()));

        // A resend of a job the tablet has stored is answered (with that job,
        // or refused when the photo is another) before anything is written.
        auto earlier = find_stored_job(state, in.device_id, m.client_job_id);
        if (!earlier) return std::unexpected(internal_error(earlier.error()));
        if (*earlier) return resend_answer(std::move(**earlier), in.sha256);

        made_previews.make(*img, previews);
    }
    // The file's bytes and the pictures are freed: the next decode may start.
    decode_memory.release();

    const std::uint64_t created = now_ms();
    const auto created_at_ms = static_cast<std::int64_t>(created);

    // Nothing of the upload is in the store, the photo folder or the
    // database until its job is: a stop that comes while it waits here ends
    // the process before the job's transaction commits, or lets it commit.
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(internal_error(transition.error()));

    bool auto_print = true;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(internal_error(mem.error()));
        auto_print = (*mem)->auto_print;
    }

    Job job = build_job(in, m, std::move(device_name), auto_print, format, size, created_at_ms,
                        saturating_since(created, t0));

    auto stored = insert_uploaded_job(state, in.device_id, std::move(job), in.staging,
                                      photo_file_name(created_at_ms, image::format_extension(format)));
    if (!stored) return std::unexpected(internal_error(stored.error()));
    // A twin of this upload stored the job since it was looked for: its own
    // previews go, and the transaction took its folder's row with it.
    if (stored->kind == IntakeResult::Kind::duplicate) return resend_answer(std::move(stored->job), in.sha256);
    made_previews.publish();

    append_job_log(state.data_dir, print_received_record(stored->job));
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(internal_error(mem.error()));
        push_job_front((*mem)->jobs.edit(), clone_job(stored->job));
    }
    return VerifyOutcome{false, std::move(stored->job)};
}

}  // namespace kestrova
