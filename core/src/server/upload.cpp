#include "server/upload.h"

#include "base/utf8.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/time.h"
#include "server/api_error.h"
#include "server/auth.h"
#include "server/job_status.h"
#include "http/multipart.h"
#include "server/verify.h"
#include "state/app_state.h"
#include "state/devices.h"
#include "state/job_store.h"

namespace kestrova {

namespace {

// ---- metadata --------------------------------------------------------------------

// The reader's error, with the member it concerns in front.
json::Error about(std::string_view member, json::Error e) {
    e.message = fmt::format("`{}`: {}", member, e.message);
    return e;
}

// The refusal of the first text of the metadata that is longer than its limit.
std::optional<std::string> overlong_text(const JobMetadata& m) {
    const std::string empty;
    const std::tuple<std::string_view, const std::string&, std::size_t> texts[] = {
        {"clientJobId", m.client_job_id, kMaxClientJobIdCharacters},
        {"outputIntent", m.output_intent, kMaxOutputIntentCharacters},
        {"eventId", m.event_id ? *m.event_id : empty, kMaxEventIdCharacters},
        {"eventName", m.event_name ? *m.event_name : empty, kMaxEventNameCharacters},
        {"layout", m.layout ? *m.layout : empty, kMaxLayoutCharacters},
    };
    for (const auto& [key, text, characters] : texts)
        if (longer_than(text, characters))
            return fmt::format("{} terlalu panjang (paling banyak {} karakter)", key, characters);
    return std::nullopt;
}

template <class T, class F>
json::Field field(std::string_view key, bool required, T& slot, F get) {
    return json::Field{key, required, [key, &slot, get](const json::Value& v) -> json::Result<void> {
                           auto r = get(v);
                           if (!r) return std::unexpected(about(key, r.error()));
                           slot = std::move(*r);
                           return {};
                       }};
}

// ---- the upload ------------------------------------------------------------------

std::atomic<std::uint64_t> g_task_number{0};

using Clock = std::chrono::steady_clock;

// One read of the body while it comes fast: large enough that a photo
// arrives in a few dozen reads and writes.
constexpr std::size_t kReceiveBuffer = 512 * 1024;
// One read while it comes slowly: a read that waits holds only this much.
constexpr std::size_t kSmallReceive = 4 * 1024;

// The large read buffers of all uploads. A read takes one only once its
// bytes have arrived and gives it back as soon as they are used, so an
// upload that waits for its client holds none, and the few uploads reading
// at any moment share a few buffers. Those kept stay mapped (their pages
// already in place for the next read); any more are given back to the
// system at once, never left in the allocator's heap.
class ReceivePool {
public:
    static constexpr std::size_t kKept = 8;

    // A buffer of kReceiveBuffer bytes, or null when the system has no room.
    char* take() {
        {
            std::lock_guard g(mutex_);
            if (!free_.empty()) {
                char* p = free_.back();
                free_.pop_back();
                return p;
            }
        }
        void* p = ::mmap(nullptr, kReceiveBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    void give(char* p) {
        if (!p) return;
        {
            std::lock_guard g(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(p);
                return;
            }
        }
        ::munmap(p, kReceiveBuffer);
    }

private:
    std::mutex mutex_;
    std::vector<char*> free_;
};

ReceivePool& receive_pool() {
    static ReceivePool* pool = new ReceivePool;  // never destroyed: uploads may end after exit begins
    return *pool;
}

struct GiveBack {
    void operator()(char* p) const { receive_pool().give(p); }
};
using PooledBuffer = std::unique_ptr<char, GiveBack>;

ApiError multipart_invalid() {
    return api_error(400, api_code::kMultipartInvalid, api_message::kMultipartInvalid);
}

// The answer of the verification task, given once. A task dropped without
// running (the pool shut down) answers that it was cancelled and removes the
// staging file it was handed.
class VerifyTicket {
public:
    VerifyTicket(std::shared_ptr<http::Exchange> exchange, std::filesystem::path staging, std::uint64_t number)
        : exchange_(std::move(exchange)), staging_(std::move(staging)), number_(number) {}
    ~VerifyTicket() {
        if (answered_) return;
        (void)::unlink(staging_.c_str());
        exchange_->respond(api_error_response(internal_error(fmt::format("task {} was cancelled", number_))));
    }
    void answer(http::Response r) {
        answered_ = true;
        exchange_->respond(std::move(r));
    }
    std::uint64_t number() const { return number_; }

private:
    std::shared_ptr<http::Exchange> exchange_;
    std::filesystem::path staging_;
    std::uint64_t number_;
    bool answered_ = false;
};

http::Response answer_of(AppState& state, std::expected<VerifyOutcome, ApiError> outcome) {
    if (!outcome) return api_error_response(std::move(outcome.error()));
    if (!outcome->duplicate) {
        auto r = serialize_job_http(outcome->job);
        r.status = 201;
        return r;
    }
    // The job stored earlier may hold texts from before they were bounded.
    cut_job_texts(outcome->job);
    auto folded = summarize_copy_group(state, std::move(outcome->job));
    if (!folded) return api_error_response(std::move(folded.error()));
    return serialize_job_http(*folded);
}

class UploadSession : public multipart::Sink, public std::enable_shared_from_this<UploadSession> {
public:
    UploadSession(AppState& state, std::shared_ptr<http::Exchange> exchange, std::string device_id,
                  std::string boundary, UploadOptions options)
        : state_(state),
          exchange_(std::move(exchange)),
          device_id_(std::move(device_id)),
          parser_(std::move(boundary)),
          options_(options) {
        receive_start_ = now_ms();
        step_ = std::max(std::chrono::milliseconds(1), options_.pace.window / kUploadPaceSteps);
        step_end_ = Clock::now() + step_;
        staging_ = state_.incoming.new_staging_path();
    }

    // Every way out that does not hand the file to verification, a dropped
    // connection included, ends here.
    ~UploadSession() override { discard_staging(); }

    // The body is read straight into a buffer taken once its bytes have
    // arrived: the session's own few KiB when little is there, else a large
    // one from the pool, given back when the read is used. The file part's
    // bytes are hashed and written to the staging file from there. Each
    // read waits at most the chunk wait, and no longer than the moment the
    // body would fall below its pace if nothing more came.
    void read_next() {
        exchange_->read_some_when_ready(
            [self = shared_from_this()](std::size_t arrived) { return self->buffer_for(arrived); },
            read_limit(Clock::now()), [self = shared_from_this()](http::BodyRead r) { self->on_read(std::move(r)); });
    }

private:
    enum class Current { none, metadata, file, skipped };

    std::span<char> buffer_for(std::size_t arrived) {
        if (arrived > small_.size()) large_.reset(receive_pool().take());
        reading_ = large_ ? std::span<char>(large_.get(), kReceiveBuffer) : std::span<char>(small_);
        return reading_;
    }

    void on_read(http::BodyRead r) {
        const PooledBuffer used = std::move(large_);  // back to the pool once this read is used
        if (finished_) return;
        using Kind = http::BodyRead::Kind;
        switch (r.kind) {
            case Kind::data: {
                if (!keep_pace(Clock::now())) return refuse(too_slow());
                steps_[step_at_] += r.size;
                auto status = parser_.feed(std::string_view(reading_.data(), r.size), *this);
                if (status == multipart::Parser::Status::stopped) return refuse(std::move(*refusal_));
                if (status == multipart::Parser::Status::failed) return refuse(multipart_invalid());
                return read_next();
            }
            case Kind::end: {
                if (parser_.status() == multipart::Parser::Status::done) return complete();
                const bool inside = parser_.in_part();
                parser_.finish();
                return refuse(read_failure(inside));
            }
            case Kind::timeout:
                if (!keep_pace(Clock::now())) return refuse(too_slow());
                return refuse(stalled());
            // Past the server's body limit, however the body is framed and
            // wherever in it: the same answer as a length over the limit.
            case Kind::limit: return refuse(multipart_invalid());
            case Kind::error: return refuse(read_failure(parser_.in_part()));
        }
    }

    // Judges the steps of the body that have ended by `now`: false when,
    // at the end of one of them, the last window brought less than the pace
    // asks. Bytes count in the step in which they are read.
    bool keep_pace(Clock::time_point now) {
        while (now >= step_end_) {
            if (steps_done_ < kUploadPaceSteps) ++steps_done_;
            if (steps_done_ == kUploadPaceSteps && window_bytes(0) < options_.pace.min_bytes) return false;
            step_at_ = (step_at_ + 1) % kUploadPaceSteps;
            steps_[step_at_] = 0;
            step_end_ += step_;
        }
        return true;
    }

    // What the window ending `later` steps after the current one holds if
    // nothing more comes: the newest steps, less the `later` oldest.
    std::uint64_t window_bytes(int later) const {
        std::uint64_t sum = 0;
        for (int k = 0; k < kUploadPaceSteps - later; ++k)
            sum += steps_[(step_at_ + kUploadPaceSteps - k) % kUploadPaceSteps];
        return sum;
    }

    // How long the next read may wait: the chunk wait, or less when the body
    // would fall below its pace before that if nothing more came.
    std::chrono::milliseconds read_limit(Clock::time_point now) const {
        auto falls_short = step_end_ + kUploadPaceSteps * step_;  // an empty window always does
        for (int later = 0; later < kUploadPaceSteps; ++later) {
            if (steps_done_ + 1 + later < kUploadPaceSteps) continue;  // not judged yet
            if (window_bytes(later) < options_.pace.min_bytes) {
                falls_short = step_end_ + later * step_;
                break;
            }
        }
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(falls_short - now);
        return std::max(std::chrono::milliseconds(1), std::min(options_.chunk_timeout, until));
    }

    static ApiError too_slow() { return api_error(408, api_code::kUploadTimeout, api_message::kUploadTooSlow); }

    // A body that stops arriving, wherever it stops (the metadata, a part's
    // header block, the file): a timeout, which the tablet answers by
    // sending the upload again, never the answer for a malformed body.
    static ApiError stalled() { return api_error(408, api_code::kUploadTimeout, api_message::kUploadTimeout); }

    // A body that cannot be read, by where it broke.
    ApiError read_failure(bool inside_part) const {
        if (inside_part && current_ == Current::file) {
            return api_error(400, api_code::kUploadBroken,
                             fmt::format(fmt::runtime(api_message::kUploadBroken), api_message::kMultipartInvalid));
        }
        if (inside_part && current_ == Current::metadata)
            return api_error(400, api_code::kMetadataInvalid, api_message::kMultipartInvalid);
        return multipart_invalid();
    }

    bool stop_with(ApiError e) {
        refusal_ = std::move(e);
        return false;
    }

    bool on_part_begin(const multipart::PartHeaders& h) override {
        if (h.name == "metadata") {
            current_ = Current::metadata;
            metadata_bytes_.clear();
            metadata_charset_ = h.charset();
            return true;
        }
        if (h.name == "file" && !file_kept_) {
            fd_.reset(state_.incoming.create(staging_));
            if (!fd_ && errno == ECANCELED) return stop_with(internal_error(api_message::kUploadCutByStop));
            if (!fd_) return stop_with(internal_error(os_error_text(errno)));
            sha_ = std::make_unique<Sha256>();
            count_ = 0;
            current_ = Current::file;
            return true;
        }
        current_ = Current::skipped;
        return true;
    }

    bool on_part_data(std::string_view bytes) override {
        switch (current_) {
            case Current::metadata:
                if (bytes.size() > kMaxMetadataBytes - metadata_bytes_.size())
                    return stop_with(api_error(413, api_code::kMetadataInvalid, api_message::kMetadataTooLarge));
                metadata_bytes_.append(bytes);
                return true;
            case Current::file: {
                // The cap is checked before the write, so no more than the cap is ever on disk.
                count_ = bytes.size() > UINT64_MAX - count_ ? UINT64_MAX : count_ + bytes.size();
                if (count_ > kMaxUploadFileBytes)
                    return stop_with(api_error(413, api_code::kFileTooLarge, api_message::kFileTooLarge));
                sha_->update(bytes.data(), bytes.size());
                int err = 0;
                if (!write_all(fd_.get(), bytes, &err)) return stop_with(internal_error(os_error_text(err)));
                return true;
            }
            default: return true;
        }
    }

    bool on_part_end() override {
        Current was = std::exchange(current_, Current::none);
        if (was == Current::metadata) {
            auto text = decode_part_text(metadata_bytes_, metadata_charset_);
            metadata_bytes_.clear();
            metadata_bytes_.shrink_to_fit();
            // Never read with its bad bytes replaced: two different texts would become one.
            if (!text)
                return stop_with(api_error(400, api_code::kMetadataInvalid,
                                           fmt::format(fmt::runtime(api_message::kMetadataNotInCharset), text.error())));
            auto parsed = job_metadata_from_json(*text);
            if (!parsed) return stop_with(api_error(400, api_code::kMetadataInvalid, parsed.error()));
            metadata_ = std::move(*parsed);
        } else if (was == Current::file) {
            if (count_ == 0) return stop_with(api_error(400, api_code::kFileEmpty, api_message::kFileEmpty));
            file_sha_ = sha_->finish_hex();
            sha_.reset();
            if (int err = fd_.close(); err != 0 && err != EINTR) return stop_with(internal_error(os_error_text(err)));
            file_bytes_ = count_;
            file_kept_ = true;
        }
        return true;
    }

    void complete() {
        if (!metadata_) return refuse(api_error(400, api_code::kMetadataRequired, api_message::kMetadataRequired));
        if (!file_kept_) return refuse(api_error(400, api_code::kFileRequired, api_message::kFileRequired));
        // The stop removed the staging file: the tablet sends it again later.
        if (state_.incoming.cut()) return refuse(internal_error(api_message::kUploadCutByStop));
        const std::uint64_t now = now_ms();
        VerifyInput input;
        input.device_id = device_id_;
        input.metadata = std::move(*metadata_);
        input.staging = staging_;
        input.bytes = file_bytes_;
        input.sha256 = file_sha_;
        input.upload_ms = now > receive_start_ ? static_cast<std::int64_t>(now - receive_start_) : 0;
        finished_ = true;
        staging_owned_ = false;  // verification removes it from here on

        auto ticket = std::make_shared<VerifyTicket>(exchange_, staging_, ++g_task_number);
        AppState* state = &state_;
        exchange_->run_blocking([state, ticket, input = std::move(input)]() mutable {
            try {
                ticket->answer(answer_of(*state, verify_upload(*state, std::move(input))));
            } catch (const std::exception& e) {
                std::string msg;
                json::append_string(msg, e.what());
                ticket->answer(api_error_response(
                    internal_error(fmt::format("task {} panicked with message {}", ticket->number(), msg))));
            } catch (...) {
                ticket->answer(api_error_response(internal_error(fmt::format("task {} panicked", ticket->number()))));
            }
        });
    }

    void discard_staging() {
        fd_.reset();
        if (staging_owned_) {
            staging_owned_ = false;
            (void)::unlink(staging_.c_str());
        }
    }

    // The staging file goes before the answer does.
    void refuse(ApiError e) {
        if (finished_) return;
        finished_ = true;
        discard_staging();
        exchange_->respond(api_error_response(std::move(e)));
    }

    AppState& state_;
    std::shared_ptr<http::Exchange> exchange_;
    std::string device_id_;
    multipart::Parser parser_;
    UploadOptions options_;
    std::uint64_t receive_start_ = 0;
    std::array<char, kSmallReceive> small_;
    PooledBuffer large_;       // taken for the pending read only
    std::span<char> reading_;  // the buffer of the pending read
    // The body's pace: bytes read in each of the last steps (a ring, the
    // current step at `step_at_`), and how many steps have ended.
    std::array<std::uint64_t, kUploadPaceSteps> steps_{};
    int step_at_ = 0;
    int steps_done_ = 0;
    std::chrono::milliseconds step_{};
    Clock::time_point step_end_;
    std::filesystem::path staging_;
    bool staging_owned_ = true;
    bool finished_ = false;

    Current current_ = Current::none;
    std::string metadata_bytes_;
    std::string metadata_charset_;
    std::optional<JobMetadata> metadata_;
    UniqueFd fd_;
    std::unique_ptr<Sha256> sha_;
    std::uint64_t count_ = 0;
    bool file_kept_ = false;
    std::uint64_t file_bytes_ = 0;
    std::string file_sha_;
    std::optional<ApiError> refusal_;
};

}  // namespace

json::Result<JobMetadata> read_job_metadata(const json::Value& v) {
    JobMetadata m;
    auto opt_target = [](const json::Value& x) -> json::Result<std::optional<JobTarget>> {
        if (x.is_null()) return std::optional<JobTarget>();
        auto k = json::get_variant(x, kJobTargetNames);
        if (!k) return std::unexpected(k.error());
        return std::optional<JobTarget>(static_cast<JobTarget>(*k));
    };
    const json::Field fields[] = {
        field("clientJobId", true, m.client_job_id, json::get_string),
        field("copies", true, m.copies, json::get_i32),
        field("frameWMm", false, m.frame_w_mm, json::get_f64),
        field("frameHMm", false, m.frame_h_mm, json::get_f64),
        field("outputIntent", false, m.output_intent, json::get_string),
        field("target", false, m.target, opt_target),
        field("eventId", false, m.event_id, json::get_opt_string),
        field("eventName", false, m.event_name, json::get_opt_string),
        field("sha256", false, m.sha256, json::get_opt_string),
        field("layout", false, m.layout, json::get_opt_string),
        field("bleedMm", false, m.bleed_mm, json::get_opt_f64),
        field("offsetXMm", false, m.offset_x_mm, json::get_opt_f64),
        field("offsetYMm", false, m.offset_y_mm, json::get_opt_f64),
    };
    if (auto r = json::read_fields(v, "struct JobMetadata", fields); !r) return std::unexpected(r.error());
    return m;
}

std::expected<JobMetadata, std::string> job_metadata_from_json(std::string_view text) {
    auto m = json::read_text<JobMetadata>(text, read_job_metadata);
    if (!m) return m;
    if (auto refusal = overlong_text(*m)) return std::unexpected(std::move(*refusal));
    return m;
}

void upload_job_with(AppState& state, const http::Request& request, std::shared_ptr<http::Exchange> exchange,
                     UploadOptions options) {
    const std::string* content_type = request.header("Content-Type");
    auto boundary = content_type ? multipart::form_data_boundary(*content_type) : std::nullopt;
    if (!boundary) return exchange->respond(http::Response::text(400, std::string(kMultipartContentTypeRefusal)));

    auto device = authenticate_device(state, request);
    if (!device) return exchange->respond(api_error_response(std::move(device.error())));

    record_device_presence(state, *device, request.peer.ip_text());

    auto session = std::make_shared<UploadSession>(state, std::move(exchange), std::move(*device),
                                                   std::move(*boundary), options);
    session->read_next();
}

void upload_job(AppState& state, const http::Request& request, std::shared_ptr<http::Exchange> exchange) {
    upload_job_with(state, request, std::move(exchange), UploadOptions{});
}

}  // namespace kestrova
