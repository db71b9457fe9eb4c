// PNG through libpng. As with JPEG, libpng's longjmp stays inside one small
// function whose state belongs to its caller.

#include <png.h>

#include <cstring>
#include <fmt/format.h>

#include "image/codecs.h"

namespace kestrova::image::detail {

namespace {

// State shared between run_decode and the libpng callbacks, which reach it through the io and
// error pointers. pos starts at 8 because decode_png has already checked the signature, and
// run_decode tells libpng so with png_set_sig_bytes. rows lives here and not in run_decode, so no
// object that needs destroying sits in the frame that a longjmp skips.
struct PngCtx {
    std::string_view data;
    std::size_t pos = 8;
    DecodeOptions opts;
    Image* out = nullptr;
    std::vector<png_bytep> rows;
    std::string error;
};

// Feeds libpng from the data in memory. pos only grows by lengths checked first, so data.size() −
// pos never underflows. A short read goes through png_error to on_error and never returns here.
void on_read(png_structp png, png_bytep dst, png_size_t len) {
    auto* x = static_cast<PngCtx*>(png_get_io_ptr(png));
    if (len > x->data.size() - x->pos) png_error(png, "the data ends before the image does");
    std::memcpy(dst, x->data.data() + x->pos, len);
    x->pos += len;
}

// Only the first message is kept, so an error raised later cannot hide the first cause.
// png_longjmp does not return; control goes back to the setjmp in run_decode.
void on_error(png_structp png, png_const_charp msg) {
    auto* x = static_cast<PngCtx*>(png_get_error_ptr(png));
    if (x->error.empty()) x->error = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}

// Warnings are dropped.
void on_warning(png_structp, png_const_charp) {}

bool run_decode(PngCtx& x, png_structp png, png_infop info) {
    // setjmp returns nonzero when on_error jumps back, and the function then reports failure with
    // the message left in x.error.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &x, on_read);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    const int color = png_get_color_type(png, info);
    png_set_expand(png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
    // Samples of 16 bits are scaled to 8. These transforms must be set before
    // png_read_update_info, so that the channel count and row size read below describe the
    // transformed output.
    png_set_scale_16(png);
    (void)color;
    // Lets png_read_image hand back finished rows for interlaced images too.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int ch = png_get_channels(png, info);
    PixelFormat pf;
    switch (ch) {
        case 1: pf = PixelFormat::Gray8; break;
        case 2: pf = PixelFormat::GrayAlpha8; break;
        case 3: pf = PixelFormat::Rgb8; break;
        case 4: pf = PixelFormat::Rgba8; break;
        default: png_error(png, "unsupported channel layout");
    }
    // The size limit is checked before any pixel memory is allocated. This path returns normally,
    // without a longjmp.
    if (auto over = check_limit(w, h, ch, x.opts.max_bytes)) {
        x.error = *over;
        return false;
    }
    Image& img = *x.out;
    img.width = w;
    img.height = h;
    img.format = pf;
    img.source = {w, h};
    img.pixels.resize(img.row_bytes() * h);
    // libpng writes png_get_rowbytes bytes into each row pointer aimed into img.pixels, so the two
    // row sizes must agree.
    if (png_get_rowbytes(png, info) != img.row_bytes()) png_error(png, "unexpected row size");
    x.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) x.rows[y] = img.row(y);
    png_read_image(png, x.rows.data());
    // The chunks after the pixel data are not needed.
    return true;
}

}  // namespace

// Reads the size from the IHDR chunk without libpng. Example: bytes 16 to 19 holding 00 00 01 00
// give width 256. A size of 0 or above 2^31 − 1 is rejected.
std::expected<Size, std::string> png_dimensions(std::string_view data) {
    // Signature (8), chunk length (4), "IHDR", width and height big-endian.
    if (data.size() < 24 || data.substr(12, 4) != "IHDR")
        return std::unexpected(std::string("PNG: the image header is missing"));
    auto be32 = [&](std::size_t at) {
        auto b = reinterpret_cast<const unsigned char*>(data.data()) + at;
        return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    };
    std::uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu)
        return std::unexpected(fmt::format("PNG: invalid image size {} x {}", w, h));
    return Size{w, h};
}

std::expected<Image, std::string> decode_png(std::string_view data, const DecodeOptions& opts) {
    if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
        return std::unexpected(std::string("PNG: not a PNG signature"));
    Image img;
    PngCtx x;
    x.data = data;
    x.opts = opts;
    x.out = &img;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &x, on_error, on_warning);
    if (!png) return std::unexpected(std::string("PNG: out of memory"));
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected(std::string("PNG: out of memory"));
    }
    bool ok = run_decode(x, png, info);
    // The read struct is destroyed on both paths, after run_decode has come back from any longjmp.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        // Messages starting with "an image of " are returned unchanged; every other message gets
        // the "PNG: " prefix.
        if (x.error.rfind("an image of ", 0) == 0) return std::unexpected(x.error);
        return std::unexpected(fmt::format("PNG: {}", x.error));
    }
    return img;
}

}  // namespace kestrova::image::detail

namespace kestrova::image {

// Writes 8-bit greyscale through libpng's simplified API. The row stride passed is width, so
// pixels holds width × height bytes. fresh builds a new png_image, because a used one is freed and
// reset before a second write.
std::expected<std::string, std::string> encode_png_gray(const std::uint8_t* pixels, int width, int height) {
    auto fresh = [&] {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(width);
        image.height = static_cast<png_uint_32>(height);
        image.format = PNG_FORMAT_GRAY;
        image.flags = PNG_IMAGE_FLAG_FAST;
        return image;
    };
    png_image image = fresh();
    // Two-tone pictures deflate to a few kilobytes; start there and grow once if needed.
    std::string out(64 * 1024, '\0');
    png_alloc_size_t bytes = out.size();
    if (png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels, width, nullptr)) {
        out.resize(bytes);
        return out;
    }
    // When the first buffer is too small, libpng fails but sets bytes to the size it needs, so the
    // second attempt allocates exactly that much.
    if (bytes > out.size()) {
        png_image_free(&image);
        image = fresh();
        out.assign(bytes, '\0');
        if (png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels, width, nullptr)) {
            out.resize(bytes);
            return out;
        }
    }
    // A fixed fallback text is used when libpng left no message.
    std::string why = image.message[0] ? std::string(image.message) : std::string("penulis PNG gagal");
    png_image_free(&image);
    return std::unexpected(why);
}

}  // namespace kestrova::image
