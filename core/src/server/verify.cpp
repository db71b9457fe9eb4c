#include "server/verify.h"

#include "http/http.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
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

// The photo contents and events that uploads under verification have made
// previews and folders for, or found ready, and not yet stored a job with.
// An upload that finds its job stored by a twin only once it has made them
// takes them back when no other upload still counts on them.
class InProgress {
public:
    class Hold {
    public:
        Hold() = default;
        Hold(InProgress* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                drop();
                owner_ = std::exchange(o.owner_, nullptr);
                key_ = std::move(o.key_);
            }
            return *this;
        }
        ~Hold() { drop(); }

    private:
        void drop() {
            if (owner_) owner_->drop(key_);
            owner_ = nullptr;
        }
        InProgress* owner_ = nullptr;
        std::string key_;
    };

    Hold hold(std::string key) {
        std::lock_guard g(mutex_);
        ++counts_[key];
        return Hold(this, std::move(key));
    }

    // Runs `f` when only the caller holds `key`; a new hold of any key waits
    // until it has run.
    template <class F>
    void if_alone(const std::string& key, F f) {
        std::lock_guard g(mutex_);
        auto it = counts_.find(key);
        if (it != counts_.end() && it->second == 1) f();
    }

private:
    void drop(const std::string& key) {
        std::lock_guard g(mutex_);
        auto it = counts_.find(key);
        if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, int> counts_;
};

InProgress& in_progress() {
    static InProgress* registry = new InProgress;  // never destroyed: verifications may end after exit begins
    return *registry;
}

std::string content_key(const AppState& state, std::string_view sha256) {
    return fmt::format("{}/photo/{}", static_cast<const void*>(&state), sha256);
}

std::string event_key(const AppState& state, const std::optional<std::string>& event_id) {
    return fmt::format("{}/event/{}", static_cast<const void*>(&state), event_id.value_or(""));
}

// What an upload that found its job stored by a twin had made: the previews
// no stored job shows and no other upload counts on, and the event folder
// and row it made, when they are still empty and unused.
void take_back(AppState& state, const VerifyInput& in, std::span<const PreviewSize> previews,
               const std::filesystem::path& folder, EventDirMade made) {
    if (!previews.empty()) {
        in_progress().if_alone(content_key(state, in.sha256), [&] {
            {
                auto db = state.db.lock();
                if (!db) return;
                auto shown = any_job_with_sha256(***db, in.sha256);
                if (!shown || *shown) return;
            }
            for (auto size : previews)
                if (auto path = thumbnail_path(state.data_dir, in.sha256, size)) (void)::unlink(path->c_str());
        });
    }
    in_progress().if_alone(event_key(state, in.metadata.event_id),
                           [&] { forget_event_dir(state.db, in.metadata.event_id, folder, made); });
}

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

}  // namespace

ApiError decode_failed_error(std::string_view decoder_error) {
    return api_error(415, api_code::kDecodeFailed, fmt::format(fmt::runtime(api_message::kImageBroken), decoder_error));
}

const PairedDevice* find_paired_device(const std::vector<PairedDevice>& devices, std::string_view device_id) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const PairedDevice& d) { return d.device_id == device_id; });
    return it == devices.end() ? nullptr : &*it;
}

std::string device_name_or_default(const PairedDevice* device) { return device ? device->name : "Tablet"; }

std::expected<std::filesystem::path, std::string> final_photo_path(AppState& state, std::string_view extension,
                                                                   const std::optional<std::string>& event_id,
                                                                   const std::optional<std::string>& event_name,
                                                                   std::int64_t ms, EventDirMade* made) {
    auto dir = ensure_event_dir(state.db, state.photo_root, event_id, event_name, made);
    if (!dir) return std::unexpected(dir.error());
    return *dir / photo_file_name(ms, extension);
}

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
    std::vector<PreviewSize> made_previews;
    InProgress::Hold content_hold, event_hold;
    {
        auto reader = image::ImageReader::open(in.staging.string());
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

        // A resend of a job the tablet has stored is answered with that job
        // before anything is written for it.
        auto earlier = find_stored_job(state, in.device_id, m.client_job_id);
        if (!earlier) return std::unexpected(internal_error(earlier.error()));
        if (*earlier) return VerifyOutcome{true, std::move(**earlier)};

        content_hold = in_progress().hold(content_key(state, in.sha256));
        event_hold = in_progress().hold(event_key(state, m.event_id));
        made_previews = ensure_thumbnails(state.data_dir, in.sha256, *img, previews);
    }
    // The file's bytes and the pictures are freed: the next decode may start.
    decode_memory.release();

    const std::uint64_t created = now_ms();
    const auto created_at_ms = static_cast<std::int64_t>(created);

    EventDirMade made_dir;
    auto final_path =
        final_photo_path(state, image::format_extension(format), m.event_id, m.event_name, created_at_ms, &made_dir);
    if (!final_path) return std::unexpected(internal_error(final_path.error()));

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

    auto stored = insert_job(state, in.device_id, std::move(job), in.staging, *final_path);
    if (!stored) return std::unexpected(internal_error(stored.error()));
    if (stored->kind == IntakeResult::Kind::duplicate) {
        // A twin of this upload stored the job since it was looked for. Still
        // under the transition lock, so tidying cannot file into the folder
        // while it is taken back.
        take_back(state, in, made_previews, final_path->parent_path(), made_dir);
        return VerifyOutcome{true, std::move(stored->job)};
    }

    append_job_log(state.data_dir, print_received_record(stored->job));
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(internal_error(mem.error()));
        push_job_front((*mem)->jobs.edit(), clone_job(stored->job));
    }
    return VerifyOutcome{false, std::move(stored->job)};
}

}  // namespace kestrova
