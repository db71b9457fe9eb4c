#pragma once
// The format decoders behind ImageReader. Each checks the pixel buffer it is
// about to allocate against the limit, from the header alone, first.

#include "image/image.h"

namespace kestrova::image::detail {

std::expected<Size, std::string> jpeg_dimensions(std::string_view data);
std::expected<Image, std::string> decode_jpeg(std::string_view data, const DecodeOptions& opts);
std::expected<DecodeCost, std::string> jpeg_decode_cost(std::string_view data, const DecodeOptions& opts);

std::expected<Size, std::string> png_dimensions(std::string_view data);
std::expected<Image, std::string> decode_png(std::string_view data, const DecodeOptions& opts);

std::expected<Size, std::string> webp_dimensions(std::string_view data);
std::expected<Image, std::string> decode_webp(std::string_view data, const DecodeOptions& opts);

// "... needs N bytes, above the decoding limit of M bytes", or nothing when within.
std::optional<std::string> check_limit(std::uint64_t width, std::uint64_t height, int channels, std::uint64_t max_bytes);

}  // namespace kestrova::image::detail
