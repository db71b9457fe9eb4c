#pragma once
// The preview store: up to two JPEG previews per photo content in the folder
// `thumbs` of the data folder, keyed by the photo's SHA-256 (64 lowercase hex
// digits), so reprints and second uploads of one file share them.
//
// A preview file always holds a complete JPEG: it is written under a
// temporary name of its own writer in the same folder and renamed into place.
// No lock is taken; the rename makes a preview appear whole to every reader.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"

namespace kestrova {

enum class PreviewSize {
    Tile = 0,     // fits 640 x 640, quality 78, thumbs/<key>.jpg
    Display = 1,  // fits 1600 x 1600, quality 84, thumbs/display/<key>.jpg
};

// The box a preview size fits within, and its JPEG quality.
image::Size preview_box(PreviewSize size);
int preview_quality(PreviewSize size);

// Only 64 lowercase hexadecimal digits name a preview file.
bool is_preview_key(std::string_view key);

// The preview's path, or nothing when the key is not a preview key.
std::optional<std::filesystem::path> thumbnail_path(const std::filesystem::path& data_dir, std::string_view key,
                                                    PreviewSize size);

// The most bytes a stored preview may have: the raw RGB size of the largest
// preview of that size, rounded up to whole MiB (2 MiB for a tile, 8 MiB for
// the display size). The JPEGs written here stay far below it.
std::uint64_t preview_file_limit(PreviewSize size);

// The stored preview's bytes; nothing when it is missing, unreadable, empty
// or larger than preview_file_limit (then it is built again).
std::optional<std::string> read_cached_thumbnail(const std::filesystem::path& data_dir, std::string_view key,
                                                 PreviewSize size);

// Decodes a photo for previews or printing, within the decoder's default
// limit (512 MiB of pixels). With `at_least`, a JPEG may be decoded at a
// reduced scale that is still at least that size (see preview_decode_size).
// Errors are the decoder's own texts. A progressive JPEG keeps its
// coefficients in `coefficients` when one is given.
std::expected<image::Image, std::string> decode_preview(image::ImageReader& reader,
                                                        std::optional<image::Size> at_least = std::nullopt,
                                                        image::CoefficientArena* coefficients = nullptr);

// What decode_preview with the same size allocates, from the header alone.
std::expected<image::DecodeCost, std::string> decode_preview_cost(image::ImageReader& reader,
                                                                  std::optional<image::Size> at_least);

// The memory to reserve before decoding a file of `file_bytes` for previews:
// the file's bytes, the decode, and one more picture of the decoded size (the
// copy without alpha that a preview is scaled from).
std::uint64_t preview_decode_memory(std::uint64_t file_bytes, const image::DecodeCost& cost);

// The smallest decode that still makes every one of these previews exactly as
// from the full picture: the largest preview's size for a photo of `full` size.
image::Size preview_decode_size(image::Size full, std::span<const PreviewSize> sizes);

// The preview's JPEG bytes: the photo scaled (area averaging) to the largest
// size within the preview's box, computed from the photo's full size, as
// 8-bit RGB; or "Preview foto gagal dibuat: {}".
std::expected<std::string, std::string> make_thumbnail(const image::Image& img, PreviewSize size);

// Puts a preview in place: false when it could not (the next request makes
// it again).
bool store_thumbnail(const std::filesystem::path& data_dir, std::string_view key, PreviewSize size,
                     std::string_view jpeg);

// Makes and stores, in order, each listed preview that is not stored yet; a
// preview that cannot be made is skipped. Answers the sizes it stored.
std::vector<PreviewSize> ensure_thumbnails(const std::filesystem::path& data_dir, std::string_view key, const image::Image& img,
                       std::span<const PreviewSize> sizes);

// The previews of an upload whose job is not stored yet. They are written
// beside the upload's staging file (`incoming` of the data folder, emptied at
// every start) and renamed into the store only once the job is stored, so an
// upload that is refused, loses to a twin, or is cut by a stop or a crash
// leaves no preview that no job uses. Those not put in place are removed
// when this ends.
class UploadPreviews {
public:
    // `staging` is the upload's staging file; `key` the photo's SHA-256.
    UploadPreviews(std::filesystem::path data_dir, const std::filesystem::path& staging, std::string key);
    UploadPreviews(const UploadPreviews&) = delete;
    UploadPreviews& operator=(const UploadPreviews&) = delete;
    ~UploadPreviews();

    // Makes each listed preview that the store does not hold yet.
    void make(const image::Image& img, std::span<const PreviewSize> sizes);
    // Puts the previews made in place (the job is stored).
    void publish();

private:
    std::filesystem::path pending_path(PreviewSize size) const;

    std::filesystem::path data_dir_;
    std::filesystem::path base_;  // the staging file's path without its ending
    std::string key_;
    std::vector<PreviewSize> made_;
};

}  // namespace kestrova
