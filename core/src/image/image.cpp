/*
 * Recognises an image's format from its first bytes, maps formats to names, extensions and MIME
 * types, converts pixels between channel layouts, and reads image files through ImageReader. An
 * ImageReader reads only a file's head at first and keeps the bytes in `bytes_`. A header query
 * parses that head and loads the rest of the file only when the parse fails. Decoding always loads
 * the whole file. Every query first goes through guess_format, which caches its result, and only
 * JPEG, PNG and WebP reach the decoders in codecs.h.
 */
#include "image/image.h"

#include <algorithm>
#include <utility>
#include <cstring>
#include <fmt/format.h>

#include "base/files.h"
#include "image/codecs.h"

namespace kestrova::image {

namespace {

// Input shorter than `at` plus the signature is a non-match rather than a read past the end, so a
// truncated head never matches.
bool starts_with(std::span<const std::uint8_t> d, std::string_view sig, std::size_t at = 0) {
    if (d.size() < at + sig.size()) return false;
    return std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Signatures are tried in order and the first match wins. The short "BM" and "P" plus digit checks
// come last so that longer signatures are tried before them.
std::optional<Format> detect_format(std::span<const std::uint8_t> d) {
    using namespace std::string_view_literals;
    if (starts_with(d, "\xFF\xD8\xFF"sv)) return Format::Jpeg;
    if (starts_with(d, "\x89PNG\r\n\x1A\n"sv)) return Format::Png;
    if (starts_with(d, "RIFF"sv) && starts_with(d, "WEBP"sv, 8)) return Format::Webp;
    if (starts_with(d, "GIF87a"sv) || starts_with(d, "GIF89a"sv)) return Format::Gif;
    if (starts_with(d, "II*\0"sv) || starts_with(d, "MM\0*"sv) || starts_with(d, "II+\0"sv) ||
        starts_with(d, "MM\0+"sv))
        return Format::Tiff;
    if (starts_with(d, "\0\0\1\0"sv)) return Format::Ico;
    if (starts_with(d, "DDS "sv)) return Format::Dds;
    if (starts_with(d, "#?RADIANCE"sv) || starts_with(d, "#?RGBE"sv)) return Format::Hdr;
    if (starts_with(d, "ftyp"sv, 4) && (starts_with(d, "avif"sv, 8) || starts_with(d, "avis"sv, 8)))
        return Format::Avif;
    if (starts_with(d, "\x76\x2F\x31\x01"sv)) return Format::OpenExr;
    if (starts_with(d, "qoif"sv)) return Format::Qoi;
    if (starts_with(d, "farbfeld"sv)) return Format::Farbfeld;
    if (starts_with(d, "BM"sv)) return Format::Bmp;
    // Only the digits '1' to '7' after 'P' count, so "P0" or "P8" give no format.
    if (d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return Format::Pnm;
    return std::nullopt;
}

std::optional<Format> detect_format(std::string_view head) {
    return detect_format(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
}

// Only these three formats have decoders; the others can be detected and named but not decoded.
bool is_decodable(Format f) { return f == Format::Jpeg || f == Format::Png || f == Format::Webp; }

std::string_view format_name(Format f) {
    switch (f) {
        case Format::Jpeg: return "JPEG";
        case Format::Png: return "PNG";
        case Format::Webp: return "WebP";
        case Format::Gif: return "GIF";
        case Format::Tiff: return "TIFF";
        case Format::Bmp: return "BMP";
        case Format::Ico: return "ICO";
        case Format::Dds: return "DDS";
        case Format::Hdr: return "Radiance HDR";
        case Format::Avif: return "AVIF";
        case Format::OpenExr: return "OpenEXR";
        case Format::Qoi: return "QOI";
        case Format::Pnm: return "PNM";
        case Format::Farbfeld: return "farbfeld";
    }
    return "?";
}

std::string_view format_extension(Format f) {
    switch (f) {
        case Format::Jpeg: return "jpg";
        case Format::Png: return "png";
        case Format::Webp: return "webp";
        default: return "";
    }
}

std::string_view format_mime(Format f) {
    switch (f) {
        case Format::Jpeg: return "image/jpeg";
        case Format::Png: return "image/png";
        case Format::Webp: return "image/webp";
        default: return "";
    }
}

// One leading dot is dropped and case is ignored, so ".JPEG" and "jpg" both give Jpeg; an empty
// extension gives nothing.
std::optional<Format> format_from_extension(std::string_view ext) {
    if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    auto e = ascii_lower(ext);
    if (e == "jpg" || e == "jpeg") return Format::Jpeg;
    if (e == "png") return Format::Png;
    if (e == "webp") return Format::Webp;
    return std::nullopt;
}

// Pixels start as zero and `source` is set to the image's own size.
Image Image::blank(std::uint32_t width, std::uint32_t height, PixelFormat format) {
    Image img;
    img.width = width;
    img.height = height;
    img.format = format;
    img.source = {width, height};
    img.pixels.assign(static_cast<std::size_t>(width) * height * static_cast<std::size_t>(channel_count(format)), 0);
    return img;
}

// An image already in the wanted format is moved out untouched; otherwise the const overload
// converts it into a new buffer.
Image convert(Image&& img, PixelFormat to) {
    if (img.format == to) return std::move(img);
    return convert(static_cast<const Image&>(img), to);
}

// Channel counts of 1 or 2 are read as grey, and counts of 2 or 4 as having alpha in the last
// channel.
Image convert(const Image& img, PixelFormat to) {
    if (img.format == to) return img;
    Image out = Image::blank(img.width, img.height, to);
    out.source = img.source;
    const int ci = img.channels();
    const int co = out.channels();
    const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
    const std::uint8_t* s = img.pixels.data();
    std::uint8_t* d = out.pixels.data();
    const bool in_grey = ci <= 2;
    const bool in_alpha = ci == 2 || ci == 4;
    const bool out_grey = co <= 2;
    const bool out_alpha = co == 2 || co == 4;
    for (std::size_t i = 0; i < n; ++i, s += ci, d += co) {
        std::uint8_t r, g, b, a;
        if (in_grey) {
            r = g = b = s[0];
        } else {
            r = s[0];
            g = s[1];
            b = s[2];
        }
        // A source without alpha gives opaque 255; a target without alpha drops it.
        a = in_alpha ? s[ci - 1] : 255;
        // For example, pure red (255, 0, 0) becomes (299 * 255 + 500) / 1000 = 76 in grey.
        if (out_grey) {
            // ITU-R BT.601 luma, rounded.
            d[0] = in_grey ? r : static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
        } else {
            d[0] = r;
            d[1] = g;
            d[2] = b;
        }
        if (out_alpha) d[co - 1] = a;
    }
    return out;
}

// ---- reader ----

std::expected<ImageReader, std::string> ImageReader::open(const std::string& path, std::uint64_t max_bytes) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) return std::unexpected(file.error().text());
    return from_file(std::move(*file), max_bytes);
}

ImageReader ImageReader::from_file(OpenedFile file, std::uint64_t max_bytes) {
    ImageReader r;
    r.file_ = std::move(file);
    r.max_bytes_ = max_bytes;
    return r;
}

// The bytes are the whole image already, so the head and load steps are marked done and no file is
// read.
ImageReader ImageReader::from_bytes(std::string bytes) {
    ImageReader r;
    r.bytes_ = std::move(bytes);
    r.head_read_ = true;
    r.loaded_ = true;
    return r;
}

// Reads at most kHeadBytes once; later calls return at once.
std::expected<void, std::string> ImageReader::read_head() {
    if (head_read_) return {};
    if (auto r = read_some(file_, bytes_, kHeadBytes); !r) return std::unexpected(r.error().text());
    // head_read_ is set before load() is called, so load's own call to read_head returns at once
    // instead of reading again.
    head_read_ = true;
    // A file no longer than its head is read whole already (or has grown).
    if (bytes_.size() >= file_.size) return load();
    return {};
}

// Safe to call repeatedly, and also from read_head.
std::expected<void, std::string> ImageReader::load() {
    if (loaded_) return {};
    if (auto r = read_head(); !r) return r;
    // read_head may have loaded the whole file itself when the file was no longer than its head.
    if (loaded_) return {};
    if (auto r = read_rest(file_, bytes_, max_bytes_); !r) return std::unexpected(r.error().text());
    // The descriptor is released once the whole file is in memory, since nothing reads it again.
    file_.fd.reset();
    loaded_ = true;
    return {};
}

// The parser is tried on the head alone first. Only if it fails is the file loaded and parsed
// again, so a header that fits in the head costs no further reads. Once loaded, the parse runs
// just once.
template <class Parse>
auto ImageReader::from_header(Parse parse) -> decltype(parse(std::string_view())) {
    if (auto r = read_head(); !r) return std::unexpected(r.error());
    if (!loaded_) {
        auto first = parse(std::string_view(bytes_));
        if (first) return first;
        if (auto r = load(); !r) return std::unexpected(r.error());
    }
    return parse(std::string_view(bytes_));
}

// The result is cached even when no format was recognised, so the head is examined only once.
std::expected<std::optional<Format>, std::string> ImageReader::guess_format() {
    if (!format_known_) {
        if (auto r = read_head(); !r) return std::unexpected(r.error());
        // No signature checked by detect_format reaches past its first 16 bytes, so 32 bytes are
        // enough.
        format_ = detect_format(std::string_view(bytes_).substr(0, 32));
        format_known_ = true;
    }
    return format_;
}

// Overrides detection, so guess_format then neither reads the head nor checks signatures.
void ImageReader::set_format(Format f) {
    format_ = f;
    format_known_ = true;
}

namespace {

// Gives a different message for an unrecognised format and for a recognised but undecodable one,
// for example "the GIF image format is not supported".
std::expected<Format, std::string> decodable_format(ImageReader& r) {
    auto f = r.guess_format();
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::unexpected(std::string("the image format could not be determined"));
    if (!is_decodable(**f)) return std::unexpected(fmt::format("the {} image format is not supported", format_name(**f)));
    return **f;
}

}  // namespace

std::expected<Size, std::string> ImageReader::dimensions() {
    auto f = decodable_format(*this);
    if (!f) return std::unexpected(f.error());
    switch (*f) {
        case Format::Jpeg: return from_header(detail::jpeg_dimensions);
        case Format::Png: return from_header(detail::png_dimensions);
        // decodable_format passes only JPEG, PNG and WebP, so this branch is WebP.
        default: return from_header(detail::webp_dimensions);
    }
}

// Only JPEG has its own cost parser; the other formats are costed from their dimensions alone.
std::expected<DecodeCost, std::string> ImageReader::decode_cost(const DecodeOptions& opts) {
    auto f = decodable_format(*this);
    if (!f) return std::unexpected(f.error());
    if (*f == Format::Jpeg)
        return from_header([&](std::string_view data) { return detail::jpeg_decode_cost(data, opts); });
    auto dims = dimensions();
    if (!dims) return std::unexpected(dims.error());
    // Four bytes per pixel with 0 in the second field, so a 1000 x 500 PNG costs 2,000,000.
    return DecodeCost{static_cast<std::uint64_t>(dims->width) * dims->height * 4, 0};
}

std::expected<Image, std::string> ImageReader::decode(const DecodeOptions& opts) {
    auto f = decodable_format(*this);
    if (!f) return std::unexpected(f.error());
    // Decoders are given the whole file, never just the head.
    if (auto r = load(); !r) return std::unexpected(r.error());
    switch (*f) {
        case Format::Jpeg: return detail::decode_jpeg(bytes_, opts);
        case Format::Png: return detail::decode_png(bytes_, opts);
        default: return detail::decode_webp(bytes_, opts);
    }
}

namespace detail {

std::optional<std::string> check_limit(std::uint64_t width, std::uint64_t height, int channels,
                                       std::uint64_t max_bytes) {
    // The product is taken in 128 bits, so even two 2^32 dimensions times 4 channels cannot wrap
    // around before the comparison.
    unsigned __int128 need = static_cast<unsigned __int128>(width) * height * static_cast<unsigned>(channels);
    if (need <= max_bytes) return std::nullopt;
    // A need beyond 64 bits is given as text, because it cannot be printed as a 64-bit number; for
    // example, 100000 x 100000 x 4 prints as 40000000000.
    std::string need_text = need > UINT64_MAX ? std::string("more than 2^64") : std::to_string(static_cast<std::uint64_t>(need));
    return fmt::format("an image of {} x {} pixels needs {} bytes, above the decoding limit of {} bytes", width,
                       height, need_text, max_bytes);
}

}  // namespace detail

}  // namespace kestrova::image
