#include "live/background.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/files.h"
#include "base/memory_budget.h"
#include "base/time.h"
#include "image/image.h"
#include "image/resize.h"
#include "live/live_status.h"
#include "live/live_store.h"
#include "state/app_state.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

std::string format_text(const char* pattern, const std::string& detail) {
    return fmt::format(fmt::runtime(pattern), detail);
}

// Writes the picture under a temporary name of its own and renames it into
// place, so concurrent stores never share a temporary file.
std::expected<void, std::string> put_picture(const fs::path& target, const std::string& jpeg) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return write_file_atomic(target, jpeg, ".part");
}

std::expected<LiveConfig, std::string> set_background_rev(AppState& state, const std::optional<std::string>& event_id,
                                                          std::uint64_t rev) {
    auto stored = update_live_config(state, event_id, [rev](LiveConfig& c) { c.background_rev = rev; });
    if (!stored) return std::unexpected(stored.error());
    if (auto r = refresh_live_status(state, event_id); !r) return std::unexpected(r.error());
    return stored;
}

}  // namespace

fs::path live_background_path(const fs::path& data_dir, const std::optional<std::string>& event_id) {
    Sha256 sha;
    std::string key = live_event_key(event_id);
    sha.update(key.data(), key.size());
    auto digest = sha.finish();
    return data_dir / "live" / (hex_lower(std::span(digest.data(), 12)) + ".jpg");
}

std::expected<std::string, std::string> make_background_jpeg(const std::string& picked_path, MemoryBudget* budget) {
    auto file = open_regular_file(picked_path, kBackgroundMaxFileBytes);
    if (!file) {
        if (file.error().kind == FileError::Kind::TooLarge) return std::unexpected(std::string(kBackgroundFileTooLarge));
        return std::unexpected(format_text(kBackgroundOpenFailed, file.error().text()));
    }
    const std::uint64_t file_bytes = file->size;
    // The format and the size come from the first bytes; the rest of the
    // file is read only for a picture that passes both.
    auto reader = image::ImageReader::from_file(std::move(*file), kBackgroundMaxFileBytes);
    auto format = reader.guess_format();
    if (!format) return std::unexpected(format_text(kBackgroundReadFailed, format.error()));
    if (!*format) {
        auto by_name = image::format_from_extension(fs::path(picked_path).extension().string());
        if (!by_name) return std::unexpected(std::string(kBackgroundWrongFormat));
        reader.set_format(*by_name);
    } else if (!image::is_decodable(**format)) {
        return std::unexpected(std::string(kBackgroundWrongFormat));
    }
    auto size = reader.dimensions();
    if (!size) return std::unexpected(std::string(kBackgroundWrongFormat));
    if (static_cast<std::uint64_t>(size->width) * size->height > kBackgroundMaxPixels)
        return std::unexpected(std::string(kBackgroundTooLarge));

    const image::Size box{kBackgroundMaxSide, kBackgroundMaxSide};
    bool reduce = std::max(size->width, size->height) > kBackgroundMaxSide;
    image::Size target = reduce ? image::fit_within(*size, box) : *size;
    image::DecodeOptions options;
    if (reduce) options.at_least = target;  // a JPEG may come out of the decoder already reduced
    // The file's bytes, the decode and one more picture of the decoded size
    // (the copy without alpha, or the reduction) are reserved from the same
    // budget as the uploads' checks before the rest of the file is read.
    MemoryBudget::Reservation memory;
    if (budget) {
        auto cost = reader.decode_cost(options);
        if (!cost) return std::unexpected(format_text(kBackgroundCorrupt, cost.error()));
        memory = budget->reserve(decode_memory(file_bytes, cost->total(), cost->pixels));
    }
    auto picture = reader.decode(options);
    if (!picture) return std::unexpected(format_text(kBackgroundCorrupt, picture.error()));
    image::Image img = std::move(*picture);
    // Alpha goes first (dropped, never blended), so the reduction works on fewer channels.
    if (img.format == image::PixelFormat::Rgba8) img = image::convert(std::move(img), image::PixelFormat::Rgb8);
    if (img.format == image::PixelFormat::GrayAlpha8) img = image::convert(std::move(img), image::PixelFormat::Gray8);
    if (img.size() != target) img = image::resize_area(img, target);
    if (img.format != image::PixelFormat::Rgb8) img = image::convert(std::move(img), image::PixelFormat::Rgb8);
    auto jpeg = image::encode_jpeg(img, kBackgroundQuality);
    if (!jpeg) return std::unexpected(format_text(kBackgroundEncodeFailed, jpeg.error()));
    return jpeg;
}

std::expected<LiveConfig, std::string> set_live_background(AppState& state, const std::optional<std::string>& event_id,
                                                           const std::string& picked_path) {
    auto target = live_background_path(state.data_dir, event_id);
    auto jpeg = make_background_jpeg(picked_path, state.decode_budget.get());
    if (!jpeg) return std::unexpected(jpeg.error());
    if (auto r = put_picture(target, *jpeg); !r) return std::unexpected(r.error());
    return set_background_rev(state, event_id, std::max<std::uint64_t>(now_ms(), 1));
}

std::expected<std::string, std::string> live_background(AppState& state, const std::optional<std::string>& event_id) {
    auto bytes = read_regular_file(live_background_path(state.data_dir, event_id), kBackgroundMaxStoredBytes);
    if (!bytes) return std::unexpected(std::string(kBackgroundMissing));
    return std::move(*bytes);
}

std::expected<LiveConfig, std::string> clear_live_background(AppState& state,
                                                             const std::optional<std::string>& event_id) {
    std::error_code ignored;
    fs::remove(live_background_path(state.data_dir, event_id), ignored);
    return set_background_rev(state, event_id, 0);
}

}  // namespace kestrova
