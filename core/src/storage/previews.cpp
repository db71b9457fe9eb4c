/*
 * Builds, caches and reads JPEG previews keyed by a photo's SHA-256. Paths come from
 * thumbnail_path, which refuses any other key, and reads are capped by preview_file_limit.
 * make_missing_previews skips sizes already stored, and its callers decide where each new JPEG
 * goes. ensure_thumbnails writes straight into the store. UploadPreviews writes beside the staging
 * file, and publish renames the files into the store; files never published are unlinked by its
 * destructor.
 */
#include "storage/previews.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "base/files.h"
#include "base/memory_budget.h"
#include "image/resize.h"

namespace kestrova {

image::Size preview_box(PreviewSize size) {
    return size == PreviewSize::Display ? image::Size{1600, 1600} : image::Size{640, 640};
}

int preview_quality(PreviewSize size) { return size == PreviewSize::Display ? 84 : 78; }

// Lowercase only, so one content has exactly one file name and the key can never hold a separator
// or "..".
bool is_preview_key(std::string_view key) {
    return key.size() == 64 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::filesystem::path> thumbnail_path(const std::filesystem::path& data_dir, std::string_view key,
                                                    PreviewSize size) {
    if (!is_preview_key(key)) return std::nullopt;
    auto dir = data_dir / "thumbs";
    if (size == PreviewSize::Display) dir /= "display";
    return dir / fmt::format("{}.jpg", key);
}

// Tile: 640·640·3 = 1,228,800 bytes, rounded up to 2,097,152 (2 MiB). Display: 1600·1600·3 =
// 7,680,000 bytes, rounded up to 8,388,608 (8 MiB).
std::uint64_t preview_file_limit(PreviewSize size) {
    const image::Size box = preview_box(size);
    const std::uint64_t raw_rgb = std::uint64_t{box.width} * box.height * 3;
    constexpr std::uint64_t mib = 1ull << 20;
    return (raw_rgb + mib - 1) / mib * mib;
}

std::optional<std::string> read_cached_thumbnail(const std::filesystem::path& data_dir, std::string_view key,
                                                 PreviewSize size) {
    auto path = thumbnail_path(data_dir, key, size);
    if (!path) return std::nullopt;
    auto bytes = read_regular_file(*path, preview_file_limit(size));
    // An empty file counts as missing, so the preview is built again.
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
}

namespace {

// Shared by the decode and its cost estimate, so the estimate is made for the same limit and
// scale.
image::DecodeOptions preview_decode_options(std::optional<image::Size> at_least) {
    image::DecodeOptions opts;
    opts.max_bytes = image::kDefaultDecodeLimit;
    opts.at_least = at_least;
    return opts;
}

}  // namespace

std::expected<image::Image, std::string> decode_preview(image::ImageReader& reader,
                                                        std::optional<image::Size> at_least,
                                                        image::CoefficientArena* coefficients) {
    image::DecodeOptions opts = preview_decode_options(at_least);
    opts.coefficients = coefficients;
    return reader.decode(opts);
}

std::expected<image::DecodeCost, std::string> decode_preview_cost(image::ImageReader& reader,
                                                                  std::optional<image::Size> at_least) {
    return reader.decode_cost(preview_decode_options(at_least));
}

std::uint64_t preview_decode_memory(std::uint64_t file_bytes, const image::DecodeCost& cost) {
    return decode_memory(file_bytes, cost.total(), cost.pixels);
}

image::Size preview_decode_size(image::Size full, std::span<const PreviewSize> sizes) {
    // Starting at 1×1 keeps the size non-zero for an empty list. Width and height are maxed
    // separately: a tile fit of 640×480 and a display fit of 1600×1200 need 1600×1200.
    image::Size need{1, 1};
    for (auto s : sizes) {
        auto t = image::fit_within(full, preview_box(s));
        need.width = std::max(need.width, t.width);
        need.height = std::max(need.height, t.height);
    }
    return need;
}

std::expected<std::string, std::string> make_thumbnail(const image::Image& img, PreviewSize size) {
    using image::PixelFormat;
    // The recorded source size is used when both sides are set, so a picture decoded at reduced
    // scale gets the same target as the full picture would.
    image::Size full = img.source.width && img.source.height ? img.source : img.size();
    const image::Size target = image::fit_within(full, preview_box(size));
    // Channels are averaged independently, so dropping alpha before scaling
    // gives the same colours as dropping it after, with less work.
    const image::Image* src = &img;
    image::Image opaque;
    if (img.format == PixelFormat::Rgba8 || img.format == PixelFormat::GrayAlpha8) {
        opaque = image::convert(img, img.format == PixelFormat::Rgba8 ? PixelFormat::Rgb8 : PixelFormat::Gray8);
        src = &opaque;
    }
    // The last convert also turns a grey source into RGB for the encoder.
    image::Image scaled = image::convert(image::resize_area(*src, target), PixelFormat::Rgb8);
    auto jpeg = image::encode_jpeg(scaled, preview_quality(size));
    if (!jpeg) return std::unexpected(fmt::format("Preview foto gagal dibuat: {}", jpeg.error()));
    return std::move(*jpeg);
}

bool store_thumbnail(const std::filesystem::path& data_dir, std::string_view key, PreviewSize size,
                     std::string_view jpeg) {
    auto path = thumbnail_path(data_dir, key, size);
    if (!path) return false;
    std::error_code ec;
    // A failure here is ignored; it shows up as the write failing.
    std::filesystem::create_directories(path->parent_path(), ec);
    // A temporary name of this writer alone (process id and a counter), then
    // one rename: two builds of the same preview never write the same file.
    return write_file_atomic(*path, jpeg, ".part").has_value();
}

namespace {

// Makes each of `sizes` the store does not hold yet and hands it to `keep`
// (size, JPEG bytes → whether it was written); answers the sizes kept.
template <class Keep>
std::vector<PreviewSize> make_missing_previews(const std::filesystem::path& data_dir, std::string_view key,
                                               const image::Image& img, std::span<const PreviewSize> sizes,
                                               Keep keep) {
    std::vector<PreviewSize> kept;
    // An invalid key yields no previews, so callers never meet an unset thumbnail_path for a kept
    // size.
    if (!is_preview_key(key)) return kept;
    for (auto size : sizes) {
        // A preview already in the store, perhaps put there by another writer, is not rebuilt.
        if (read_cached_thumbnail(data_dir, key, size)) continue;
        auto jpeg = make_thumbnail(img, size);
        if (!jpeg) continue;
        if (keep(size, *jpeg)) kept.push_back(size);
    }
    return kept;
}

}  // namespace

std::vector<PreviewSize> ensure_thumbnails(const std::filesystem::path& data_dir, std::string_view key,
                                           const image::Image& img, std::span<const PreviewSize> sizes) {
    return make_missing_previews(data_dir, key, img, sizes, [&](PreviewSize size, std::string_view jpeg) {
        return store_thumbnail(data_dir, key, size, jpeg);
    });
}

UploadPreviews::UploadPreviews(std::filesystem::path data_dir, const std::filesystem::path& staging, std::string key)
    : data_dir_(std::move(data_dir)), base_(std::filesystem::path(staging).replace_extension()), key_(std::move(key)) {}

UploadPreviews::~UploadPreviews() {
    // After publish, made_ is empty, so only previews never put in place are removed.
    for (auto size : made_) (void)::unlink(pending_path(size).c_str());
}

std::filesystem::path UploadPreviews::pending_path(PreviewSize size) const {
    auto p = base_;
    p += size == PreviewSize::Display ? ".display.jpg" : ".tile.jpg";
    return p;
}

void UploadPreviews::make(const image::Image& img, std::span<const PreviewSize> sizes) {
    auto written = make_missing_previews(data_dir_, key_, img, sizes, [&](PreviewSize size, std::string_view jpeg) {
        return write_file_atomic(pending_path(size), jpeg, ".part").has_value();
    });
    made_.insert(made_.end(), written.begin(), written.end());
}

void UploadPreviews::publish() {
    for (auto size : made_) {
        // made_ only holds sizes made with a valid key, so the path is set.
        auto path = thumbnail_path(data_dir_, key_, size);
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        // One that cannot be put in place goes; it is made again when asked for.
        if (::rename(pending_path(size).c_str(), path->c_str()) != 0) (void)::unlink(pending_path(size).c_str());
    }
    // Cleared so the destructor does not unlink the files just published.
    made_.clear();
}

}  // namespace kestrova
