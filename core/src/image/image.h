#pragma once
// The image module shared by the whole core: recognising formats by their
// first bytes, decoding JPEG, PNG and WebP into 8-bit pixels with the decode
// limit checked before any pixel buffer is allocated, resizing to exact sizes
// and encoding baseline JPEG.
//
// Everything here is thread-safe and takes no lock; failures are answered as
// texts, never thrown.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace kestrova::image {

// Formats recognised by their signature. Only JPEG, PNG and WebP are decoded;
// the others are recognised so that they can be refused by name.
enum class Format { Jpeg, Png, Webp, Gif, Tiff, Bmp, Ico, Dds, Hdr, Avif, OpenExr, Qoi, Pnm, Farbfeld };

// The format named by the first bytes of a file (at least 16 bytes should be
// given when the file has them), or nothing for an unknown signature.
std::optional<Format> detect_format(std::span<const std::uint8_t> head);
std::optional<Format> detect_format(std::string_view head);

// Whether the decoders here read the format (JPEG, PNG, WebP).
bool is_decodable(Format f);
// Upper-case name for messages ("JPEG", "PNG", "GIF", ...).
std::string_view format_name(Format f);
// File extension without the dot ("jpg", "png", "webp") and media type
// ("image/jpeg", ...) of a decodable format; empty for the others.
std::string_view format_extension(Format f);
std::string_view format_mime(Format f);
// The decodable format a file extension names (with or without the dot, any
// case: jpg, jpeg, png, webp), or nothing.
std::optional<Format> format_from_extension(std::string_view ext);

enum class PixelFormat { Gray8, GrayAlpha8, Rgb8, Rgba8 };

inline constexpr int channel_count(PixelFormat p) {
    switch (p) {
        case PixelFormat::Gray8: return 1;
        case PixelFormat::GrayAlpha8: return 2;
        case PixelFormat::Rgb8: return 3;
        case PixelFormat::Rgba8: return 4;
    }
    return 0;
}

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A decoded picture: rows top to bottom, no padding between rows.
// `source` is the size of the picture as stored in its file; it differs from
// width × height only when the decoder was allowed to reduce the picture
// (DecodeOptions::at_least), so callers can compute sizes from the original.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Rgb8;
    std::vector<std::uint8_t> pixels;
    Size source;

    int channels() const { return channel_count(format); }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels()); }
    Size size() const { return {width, height}; }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }

    // A blank (all zero) image; the caller fills the pixels.
    static Image blank(std::uint32_t width, std::uint32_t height, PixelFormat format);
};

// The default limit on the pixel buffer a decode may allocate: 512 MiB.
inline constexpr std::uint64_t kDefaultDecodeLimit = 536870912;

class CoefficientArena;

struct DecodeOptions {
    // Refuse the picture when its pixel buffer would need more bytes.
    std::uint64_t max_bytes = kDefaultDecodeLimit;
    // When set, the decoder may answer a reduced picture (JPEG DCT scaling)
    // that is still at least this size on both sides, or the full picture.
    // The caller resizes the answer to its exact size afterwards, so such a
    // decode also takes the faster JPEG IDCT and plain chroma upsampling.
    std::optional<Size> at_least;
    // When set, a JPEG stored in several scans keeps the coefficients of the
    // whole picture in this arena instead of memory of its own.
    CoefficientArena* coefficients = nullptr;
};

// Memory for the coefficients of a JPEG stored in several scans (progressive
// files), kept by its owner from one decode to the next: the next picture
// reuses pages that are already mapped, instead of having the system map and
// clear fresh ones and unmap them again at the end, as memory of the decode's
// own does. Between decodes it keeps at most `keep_bytes`; a larger picture's
// buffer is given back as soon as its decode ends. One decode at a time may
// use an arena (one arena per thread).
class CoefficientArena {
public:
    explicit CoefficientArena(std::uint64_t keep_bytes) : keep_(keep_bytes) {}
    CoefficientArena(const CoefficientArena&) = delete;
    CoefficientArena& operator=(const CoefficientArena&) = delete;
    ~CoefficientArena();

    // A buffer of at least `bytes`, aligned to 64 bytes, its contents left as
    // the last decode left them; null when the memory cannot be had.
    void* take(std::size_t bytes);
    // After a decode: gives the buffer back when it is above what is kept.
    void trim();
    // The bytes held now.
    std::size_t held() const { return size_; }

private:
    std::uint64_t keep_;
    void* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// What a decode will allocate at most, known from the header alone.
struct DecodeCost {
    // The pixel buffer of the answer, at the size the decoder answers.
    std::uint64_t pixels = 0;
    // The coefficients of the whole picture that a JPEG decoder keeps until
    // the last scan when the file is stored in several scans (progressive
    // files); 0 for a single-scan JPEG, PNG and WebP.
    std::uint64_t coefficients = 0;
    std::uint64_t total() const { return pixels + coefficients; }
};

// Converts to another pixel format: alpha is dropped without blending, grey
// is repeated into the three colour channels, a missing alpha becomes 255.
Image convert(const Image& img, PixelFormat to);
Image convert(Image&& img, PixelFormat to);

// A decoder's view of one file or buffer. Opening a file and reading it are
// separate steps, so callers can word the two failures apart. The format and
// the header are read from the file's first bytes; the rest is read only when
// the header needs it (a JPEG whose first scan starts further in) or when the
// pixels are decoded.
class ImageReader {
public:
    // How much of a file is read first, for its format and header.
    static constexpr std::size_t kHeadBytes = 256 << 10;

    // Opens the file: only a regular file of at most `max_bytes` (a pipe, a
    // device or a folder is refused at once, never waited on); the file
    // error's text (FileError::text) when it cannot be opened.
    static std::expected<ImageReader, std::string> open(const std::string& path,
                                                        std::uint64_t max_bytes = kNoSizeLimit);
    // A reader over a file opened already (open_regular_file), read up to `max_bytes`.
    static ImageReader from_file(OpenedFile file, std::uint64_t max_bytes = kNoSizeLimit);
    // A reader over bytes already in memory.
    static ImageReader from_bytes(std::string bytes);

    ImageReader(ImageReader&& o) noexcept = default;
    ImageReader& operator=(ImageReader&& o) noexcept = default;
    ~ImageReader() = default;

    // Recognises the format from the first bytes: the format, nothing for an
    // unknown signature, or the system's read error text.
    std::expected<std::optional<Format>, std::string> guess_format();

    // Takes the format from elsewhere (a file's extension) instead of the content.
    void set_format(Format f);

    // The picture's width and height from its header, without decoding pixels.
    std::expected<Size, std::string> dimensions();

    // What decode(opts) would allocate, from the header. PNG and WebP count
    // four channels, the most their decoders answer.
    std::expected<DecodeCost, std::string> decode_cost(const DecodeOptions& opts = {});

    // Reads the whole file and decodes the pixels. Errors are the system's
    // read error text or the decoder's texts: an unknown or unsupported
    // format, a picture above the limit, corrupt or truncated data.
    std::expected<Image, std::string> decode(const DecodeOptions& opts = {});

private:
    ImageReader() = default;
    std::expected<void, std::string> read_head();
    std::expected<void, std::string> load();
    // `parse` on the first bytes when they are enough, else on the whole file.
    template <class Parse>
    auto from_header(Parse parse) -> decltype(parse(std::string_view()));

    OpenedFile file_;
    std::uint64_t max_bytes_ = kNoSizeLimit;
    bool head_read_ = false;
    bool loaded_ = false;
    bool format_known_ = false;
    std::optional<Format> format_;
    std::string bytes_;  // the whole content once loaded, its first bytes before
};

// Encodes 8-bit pixels as a baseline JPEG (4:2:0, standard Huffman tables)
// with the given quality 1..100. Grey stays grey; alpha is dropped.
std::expected<std::string, std::string> encode_jpeg(const Image& img, int quality);

// Encodes one byte per pixel (0 black .. 255 white, rows of `width` bytes
// one after another) as a greyscale PNG, favouring speed over size. The
// error is libpng's own text.
std::expected<std::string, std::string> encode_png_gray(const std::uint8_t* pixels, int width, int height);

}  // namespace kestrova::image
