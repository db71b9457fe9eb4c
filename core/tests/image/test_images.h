/*
 * Builds small in-memory pictures for tests and turns them into PNG, WebP, baseline JPEG and
 * progressive JPEG byte strings, plus a hand-built PNG whose header claims more pixels than its
 * data holds. pattern_image supplies the pixels the encoders read. png_claiming writes each
 * chunk's big-endian length and checksum through put_be32 and crc32_of. png_bytes and jpeg_bytes
 * return an empty string when encoding fails.
 */
#pragma once
// Small pictures made in memory for the image and preview tests.

#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include "image/image.h"

namespace kestrova::testing {

// A picture whose pixels follow a simple pattern, so decoders have real data.
inline image::Image pattern_image(std::uint32_t w, std::uint32_t h, image::PixelFormat pf) {
    auto img = image::Image::blank(w, h, pf);
    const int c = img.channels();
    // The sum never passes 255: x*150/w is at most 149, y*60/h at most 59 and k*15 at most 45, so
    // 253 at worst; alpha runs from 40 at x=0 to 255 at x=w-1, and a one-pixel-wide picture
    // divides by 1.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * c;
            // Smooth ramps, kept within 0..255, different per channel.
            for (int k = 0; k < c; ++k)
                p[k] = static_cast<std::uint8_t>(x * 150 / w + y * 60 / h + static_cast<std::uint32_t>(k) * 15);
            // Alpha never 0, so lossless encoders keep the colour under it.
            if (c == 2 || c == 4) p[c - 1] = static_cast<std::uint8_t>(40 + x * 215 / (w > 1 ? w - 1 : 1));
        }
    return img;
}

inline std::string png_bytes(const image::Image& img) {
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    pi.width = img.width;
    pi.height = img.height;
    switch (img.format) {
        case image::PixelFormat::Gray8: pi.format = PNG_FORMAT_GRAY; break;
        case image::PixelFormat::GrayAlpha8: pi.format = PNG_FORMAT_GA; break;
        case image::PixelFormat::Rgb8: pi.format = PNG_FORMAT_RGB; break;
        case image::PixelFormat::Rgba8: pi.format = PNG_FORMAT_RGBA; break;
    }
    png_alloc_size_t size = 0;
    // The first call has no buffer and only reports the size needed; a row stride of 0 tells
    // libpng the rows are packed.
    png_image_write_to_memory(&pi, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) return {};
    // The second call may use fewer bytes than the size estimate, so the string is trimmed to what
    // was written.
    out.resize(size);
    return out;
}

inline std::string webp_bytes(const image::Image& img) {
    uint8_t* out = nullptr;
    size_t n = 0;
    const int stride = static_cast<int>(img.row_bytes());
    // Only Rgba8 keeps its alpha, through the lossless encoder; other formats go through the lossy
    // RGB encoder at quality 90.
    if (img.format == image::PixelFormat::Rgba8)
        n = WebPEncodeLosslessRGBA(img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height), stride, &out);
    else
        n = WebPEncodeRGB(img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height), stride, 90, &out);
    // libwebp owns the output buffer, so it is copied before WebPFree releases it.
    std::string s(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return s;
}

inline std::string jpeg_bytes(const image::Image& img, int quality = 90) {
    auto j = image::encode_jpeg(img, quality);
    return j ? *j : std::string();
}

// A progressive JPEG (the encoder's usual scan script, 4:2:0 for colour) of
// an Rgb8 or Gray8 picture.
inline std::string progressive_jpeg_bytes(const image::Image& img, int quality = 90) {
    jpeg_compress_struct ci;
    jpeg_error_mgr err;
    // libjpeg needs the error manager in place before jpeg_create_compress.
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&ci, &buf, &size);
    ci.image_width = img.width;
    ci.image_height = img.height;
    const bool gray = img.format == image::PixelFormat::Gray8;
    ci.input_components = gray ? 1 : 3;
    ci.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour fields must be set first; progression
    // is then layered over those defaults.
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, quality, TRUE);
    jpeg_simple_progression(&ci);
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        // libjpeg takes non-const rows but only reads them.
        auto* row = const_cast<JSAMPROW>(img.row(ci.next_scanline));
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    // The memory destination's buffer is copied before the compressor is destroyed and the buffer
    // freed.
    std::string out(reinterpret_cast<const char*>(buf), size);
    jpeg_destroy_compress(&ci);
    std::free(buf);
    return out;
}

inline std::uint32_t crc32_of(const std::string& s) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        crc ^= b;
        // This is the bitwise reflected CRC-32 that PNG stores after each chunk; the mask is all
        // ones only when the low bit is set.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be32(std::string& s, std::uint32_t v) {
    // Writes the most significant byte first, so 300 becomes 00 00 01 2C.
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// A PNG whose valid header claims w × h pixels (8-bit RGBA), followed by a
// tiny IDAT that could never fill it.
inline std::string png_claiming(std::uint32_t w, std::uint32_t h) {
    std::string out("\x89PNG\r\n\x1A\n", 8);
    // The length counts only the data, while the CRC covers the type and the data; IEND's CRC
    // therefore covers its four type bytes alone.
    auto chunk = [&](const char* type, const std::string& data) {
        put_be32(out, static_cast<std::uint32_t>(data.size()));
        std::string body = std::string(type, 4) + data;
        out += body;
        put_be32(out, crc32_of(body));
    };
    std::string ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", std::string("\x78\x9C\x63\x00\x00\x00\x01\x00\x01", 9));
    chunk("IEND", "");
    return out;
}

}  // namespace kestrova::testing
