/*
 * Decodes WebP data with libwebp into an Image. features reads the bitstream header and rejects
 * sizes that are not positive; webp_dimensions returns only that size. decode_webp chooses RGBA
 * when the header reports alpha or animation and RGB otherwise, checks the byte limit, then
 * allocates a blank image. From there it either composes the first frame of an animation or
 * decodes a still image straight into the image's pixel buffer. Each libwebp failure status
 * becomes a "WebP: " message through status_text.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <fmt/format.h>

#include "image/codecs.h"

namespace kestrova::image::detail {

namespace {

// Statuses without a case of their own, including any added by a later libwebp, fall to the
// generic text.
std::string status_text(VP8StatusCode s) {
    switch (s) {
        case VP8_STATUS_OUT_OF_MEMORY: return "WebP: out of memory";
        case VP8_STATUS_INVALID_PARAM: return "WebP: invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "WebP: the image data is corrupt";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
        case VP8_STATUS_SUSPENDED: return "WebP: decoding suspended";
        case VP8_STATUS_USER_ABORT: return "WebP: decoding aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: the data ends before the image does";
        default: return "WebP: decoding failed";
    }
}

// Only the header is parsed here, so it is cheap enough to run for the size query and again before
// a full decode.
std::expected<WebPBitstreamFeatures, std::string> features(std::string_view data) {
    WebPBitstreamFeatures f;
    auto s = WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &f);
    if (s != VP8_STATUS_OK) return std::unexpected(status_text(s));
    if (f.width <= 0 || f.height <= 0) return std::unexpected(std::string("WebP: invalid image size"));
    return f;
}

// The first frame of an animation, composed on its canvas.
std::expected<Image, std::string> decode_first_frame(std::string_view data, Image img) {
    WebPData wd{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    WebPAnimDecoderOptions o;
    if (!WebPAnimDecoderOptionsInit(&o)) return std::unexpected(std::string("WebP: decoder version mismatch"));
    // RGBA matches the Rgba8 format that decode_webp chooses for every animation, so the frame can
    // be copied byte for byte.
    o.color_mode = MODE_RGBA;
    o.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &o);
    if (!dec) return std::unexpected(std::string("WebP: the animation is corrupt"));
    uint8_t* frame = nullptr;
    int ts = 0;
    WebPAnimInfo ai;
    // The copy takes img.pixels.size() bytes from the frame, so it relies on the canvas having
    // exactly the size taken from the header; any mismatch is reported as a corrupt animation.
    bool ok = WebPAnimDecoderGetInfo(dec, &ai) && ai.canvas_width == img.width && ai.canvas_height == img.height &&
              WebPAnimDecoderGetNext(dec, &frame, &ts) && frame;
    if (ok) std::memcpy(img.pixels.data(), frame, img.pixels.size());
    // The frame buffer belongs to the decoder, so it is copied before the decoder is deleted.
    WebPAnimDecoderDelete(dec);
    if (!ok) return std::unexpected(std::string("WebP: the animation is corrupt"));
    return img;
}

}  // namespace

std::expected<Size, std::string> webp_dimensions(std::string_view data) {
    auto f = features(data);
    if (!f) return std::unexpected(f.error());
    return Size{static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height)};
}

std::expected<Image, std::string> decode_webp(std::string_view data, const DecodeOptions& opts) {
    auto f = features(data);
    if (!f) return std::unexpected(f.error());
    const bool alpha = f->has_alpha || f->has_animation;
    const PixelFormat pf = alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8;
    if (auto over = check_limit(f->width, f->height, channel_count(pf), opts.max_bytes))
        return std::unexpected(*over);
    Image img = Image::blank(static_cast<std::uint32_t>(f->width), static_cast<std::uint32_t>(f->height), pf);
    // Animations leave here, and the image is moved into the frame decoder.
    if (f->has_animation) return decode_first_frame(data, std::move(img));

    WebPDecoderConfig cfg;
    if (!WebPInitDecoderConfig(&cfg)) return std::unexpected(std::string("WebP: decoder version mismatch"));
    cfg.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    // With external memory, WebPDecode writes rows of row_bytes straight into img.pixels, and
    // WebPFreeDecBuffer leaves that memory to img. It is called on failure as well as success.
    cfg.output.is_external_memory = 1;
    cfg.output.u.RGBA.rgba = img.pixels.data();
    cfg.output.u.RGBA.stride = static_cast<int>(img.row_bytes());
    cfg.output.u.RGBA.size = img.pixels.size();
    auto s = WebPDecode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &cfg);
    WebPFreeDecBuffer(&cfg.output);
    if (s != VP8_STATUS_OK) return std::unexpected(status_text(s));
    return img;
}

}  // namespace kestrova::image::detail
