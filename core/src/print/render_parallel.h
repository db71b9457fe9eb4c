#pragma once
// The heavy steps of drawing a sheet, spread over the machine's cores: the
// Lanczos resize of the photo (image::resize_lanczos3 with render_threads())
// and the Flate compression of the raster. A
// sheet is drawn once per print and nothing else runs on its print thread,
// so a few short-lived helper threads bring a 4x6 in sheet from a 12 MP photo
// near the cost of decoding that photo.
//
// Results never depend on the number of threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "image/image.h"

namespace kestrova {

// How many threads the sheet work uses: the cores, at most 8.
unsigned render_threads();

// zlib (RFC 1950) data of the bytes: the input is cut into pieces that are
// deflated at the same time and joined by byte-aligned flushes into one
// stream, with the Adler-32 of the whole. Any zlib reader inflates it.
std::expected<std::string, std::string> flate_compress_parallel(std::span<const std::uint8_t> bytes, int level,
                                                                 unsigned threads);

}  // namespace kestrova
