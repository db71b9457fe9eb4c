#pragma once
// A small PDF writer for the one thing the print road needs: a single page of
// a given size, covered edge to edge by one image.
//
// The document is PDF 1.4 with five objects (catalog, page tree, page, the
// image XObject, the content stream that paints the image over the whole
// MediaBox) and a byte-exact cross-reference table, so any PDF consumer in
// the print system (the filters, a printer that takes PDF directly) reads it
// without repair. The image is 8-bit DeviceRGB or DeviceGray, compressed with
// Flate (lossless) or given as a baseline JPEG (DCT).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrova {

enum class PdfImageFilter { Flate, Dct };

struct PdfImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 3;  // 3: DeviceRGB, 1: DeviceGray
    PdfImageFilter filter = PdfImageFilter::Flate;
    std::string data;  // the encoded stream: zlib data for Flate, a whole JPEG file for DCT
};

// The one-page document: MediaBox [0 0 page_w_pt page_h_pt], the image
// scaled over all of it.
std::string one_page_image_pdf(const PdfImage& image, double page_w_pt, double page_h_pt);

// zlib (RFC 1950) data of the bytes at the given level (1 fastest .. 9 smallest),
// as a PDF FlateDecode stream holds it; the library's text on failure.
std::expected<std::string, std::string> flate_compress(std::span<const std::uint8_t> bytes, int level);

// A number as PDF writes it: at most four decimals, no exponent, no
// trailing zeros ("288", "419.5276"); non-finite values as 0.
std::string pdf_number(double v);

}  // namespace kestrova
