/*
 * Tests for the preview store: where thumbnails live, what sizes and formats they come out at, and
 * how the cache behaves. Most tests use fixed 64-character keys and generated pattern images, and
 * check sizes by decoding the JPEG bytes the store produces. Sizes are checked both after a full
 * decode and after the reduced decode that `preview_decode_size` chooses. The cache tests write
 * files into a temporary folder through `ensure_thumbnails` and `store_thumbnail`, then read them
 * back with `read_cached_thumbnail`. One test races six writers against a reader to check that
 * each stored file appears whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "image/resize.h"
#include "image/test_images.h"
#include "storage/previews.h"
#include "support/temp_dir.h"

using namespace kestrova;
using image::ImageReader;
using image::PixelFormat;
using image::Size;
namespace kt = kestrova::testing;
using kestrova::testing::TempDir;
using kestrova::testing::write_text;

namespace {

// A valid key: 64 lowercase characters, so it passes the key check that `PathsAndKeys` exercises.
const std::string kKey(64, 'a');
// A second valid key, so the concurrency test writes to a file of its own.
const std::string kOtherKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Records a non-fatal failure and returns an empty image when decoding fails, so a later size
// check fails instead of the test dereferencing an empty result.
image::Image decode_bytes(const std::string& bytes) {
    auto r = ImageReader::from_bytes(bytes);
    auto img = r.decode();
    EXPECT_TRUE(img) << img.error();
    return img ? std::move(*img) : image::Image{};
}

// The photo as the upload decodes it: reduced where the previews allow.
std::expected<image::Image, std::string> decode_for(const std::string& bytes, std::span<const PreviewSize> sizes) {
    // Reads only the header first, so the decode can be shrunk to the smallest size that still
    // serves every requested preview.
    auto r = ImageReader::from_bytes(bytes);
    auto dims = r.dimensions();
    if (!dims) return std::unexpected(dims.error());
    return decode_preview(r, preview_decode_size(*dims, sizes));
}

}  // namespace

TEST(PreviewStore, PathsAndKeys) {
    const std::filesystem::path data = "/data";
    EXPECT_EQ(*thumbnail_path(data, kKey, PreviewSize::Tile), "/data/thumbs/" + kKey + ".jpg");
    EXPECT_EQ(*thumbnail_path(data, kKey, PreviewSize::Display), "/data/thumbs/display/" + kKey + ".jpg");
    // Every bad key here is rejected: empty, 63 or 65 long, or uppercase. The traversal and
    // trailing-slash keys are exactly 64 characters (22 + 42 and 63 + 1), so only the character
    // check can turn them down.
    for (std::string bad : {std::string(""), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                            std::string("../../../../etc/passwd") + std::string(42, 'a'), std::string(63, 'a') + "/"})
        EXPECT_FALSE(thumbnail_path(data, bad, PreviewSize::Tile)) << bad;
}

TEST(PreviewStore, SizesForSourceSizesAndFormats) {
    using image::PixelFormat;
    struct Case {
        const char* name;
        std::string bytes;
        Size tile, display;
    };
    auto pic = [](std::uint32_t w, std::uint32_t h, PixelFormat pf) { return kt::pattern_image(w, h, pf); };
    // Each case pairs a source with the expected tile and display sizes. The long side becomes 640
    // or 1600 and the short side is rounded to the nearest pixel. For example, 6000x4000 gives
    // 4000*640/6000 = 426.7, so 427. Small sources are enlarged (300x200 gives 640x427). A 1-pixel
    // side stays 1. 1601x1600 gives a 640x640 tile but a 1600x1599 display, since 1600*1600/1601 =
    // 1599.0.
    const Case cases[] = {
        {"jpeg 6000x4000", kt::jpeg_bytes(pic(6000, 4000, PixelFormat::Rgb8)), {640, 427}, {1600, 1067}},
        {"jpeg 5120x2880", kt::jpeg_bytes(pic(5120, 2880, PixelFormat::Rgb8)), {640, 360}, {1600, 900}},
        {"jpeg grey 2000x3000", kt::jpeg_bytes(pic(2000, 3000, PixelFormat::Gray8)), {427, 640}, {1067, 1600}},
        {"png 300x200", kt::png_bytes(pic(300, 200, PixelFormat::Rgb8)), {640, 427}, {1600, 1067}},
        {"png 10000x1", kt::png_bytes(pic(10000, 1, PixelFormat::Gray8)), {640, 1}, {1600, 1}},
        {"png rgba 1x3000", kt::png_bytes(pic(1, 3000, PixelFormat::Rgba8)), {1, 640}, {1, 1600}},
        {"webp 1601x1600", kt::webp_bytes(pic(1601, 1600, PixelFormat::Rgb8)), {640, 640}, {1600, 1599}},
        {"webp rgba 99x100", kt::webp_bytes(pic(99, 100, PixelFormat::Rgba8)), {634, 640}, {1584, 1600}},
    };
    const PreviewSize both[] = {PreviewSize::Tile, PreviewSize::Display};
    const PreviewSize tile_only[] = {PreviewSize::Tile};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Full decode, and the reduced decode the upload uses, give the same sizes.
        for (auto sizes : {std::span<const PreviewSize>(both), std::span<const PreviewSize>(tile_only)}) {
            auto img = decode_for(c.bytes, sizes);
            ASSERT_TRUE(img) << img.error();
            for (auto [size, want] : {std::pair{PreviewSize::Tile, c.tile}, std::pair{PreviewSize::Display, c.display}}) {
                // The tile-only decode was not asked to serve the display size, so only the tile
                // is checked for it.
                if (sizes.size() == 1 && size == PreviewSize::Display) continue;
                auto jpeg = make_thumbnail(*img, size);
                ASSERT_TRUE(jpeg) << jpeg.error();
                auto out = decode_bytes(*jpeg);
                EXPECT_EQ(out.size(), want);
                // Grey and RGBA sources must still come out as 3-channel JPEGs.
                EXPECT_EQ(out.format, PixelFormat::Rgb8);
            }
        }
    }
}

TEST(PreviewStore, TransparentPngGivesOpaqueTileInItsOwnColours) {
    auto img = image::Image::blank(8, 8, PixelFormat::Rgba8);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = 200;
        img.pixels[i + 1] = 30;
        img.pixels[i + 2] = 90;
        // Odd pixels are fully clear and even ones half-clear, all with the same RGB.
        img.pixels[i + 3] = (i / 4) % 2 ? 0 : 128;  // clear and half-clear pixels
    }
    auto decoded = decode_bytes(kt::png_bytes(img));
    ASSERT_EQ(decoded.format, PixelFormat::Rgba8);
    auto jpeg = make_thumbnail(decoded, PreviewSize::Tile);
    ASSERT_TRUE(jpeg) << jpeg.error();
    auto tile = decode_bytes(*jpeg);
    ASSERT_EQ(tile.size(), (Size{640, 640}));
    // The centre of the enlarged tile mixes neighbouring source pixels. All of them share one RGB,
    // so staying within 4 levels of it shows that alpha was dropped, not blended onto a background
    // colour.
    const std::uint8_t* p = tile.row(320) + 320 * 3;
    EXPECT_NEAR(p[0], 200, 4);
    EXPECT_NEAR(p[1], 30, 4);
    EXPECT_NEAR(p[2], 90, 4);
}

TEST(PreviewStore, EnsureMakesOnlyWhatIsMissing) {
    TempDir tmp;
    auto photo = kt::pattern_image(800, 600, PixelFormat::Rgb8);
    const PreviewSize tile[] = {PreviewSize::Tile};
    const PreviewSize both[] = {PreviewSize::Tile, PreviewSize::Display};

    // 800x600 gives a 640x480 tile and a 1600x1200 display, the display enlarged.
    EXPECT_FALSE(read_cached_thumbnail(tmp.path(), kKey, PreviewSize::Tile));
    ensure_thumbnails(tmp.path(), kKey, photo, tile);
    auto made = read_cached_thumbnail(tmp.path(), kKey, PreviewSize::Tile);
    ASSERT_TRUE(made);
    EXPECT_EQ(decode_bytes(*made).size(), (Size{640, 480}));
    EXPECT_FALSE(read_cached_thumbnail(tmp.path(), kKey, PreviewSize::Display));

    // A stored tile is left alone; only the display picture is made.
    const auto tile_path = *thumbnail_path(tmp.path(), kKey, PreviewSize::Tile);
    // The bytes are not a JPEG at all. They survive the call below, which shows that
    // `ensure_thumbnails` only checks whether a usable file is present and never re-validates it.
    write_text(tile_path, "kept");
    ensure_thumbnails(tmp.path(), kKey, photo, both);
    EXPECT_EQ(*read_file(tile_path), "kept");
    auto display = read_cached_thumbnail(tmp.path(), kKey, PreviewSize::Display);
    ASSERT_TRUE(display);
    EXPECT_EQ(decode_bytes(*display).size(), (Size{1600, 1200}));

    // An empty file counts as missing and is made again.
    write_text(tile_path, "");
    EXPECT_FALSE(read_cached_thumbnail(tmp.path(), kKey, PreviewSize::Tile));
    ensure_thumbnails(tmp.path(), kKey, photo, tile);
    ASSERT_TRUE(read_cached_thumbnail(tmp.path(), kKey, PreviewSize::Tile));

    // A key that is not a SHA-256 text stores nothing anywhere.
    ensure_thumbnails(tmp.path(), "../../escape", photo, both);
    // Both keys fail the key check, so nothing is written and neither path escapes the folder.
    store_thumbnail(tmp.path(), "../x", PreviewSize::Tile, "bytes");
    EXPECT_FALSE(std::filesystem::exists(tmp / "escape.jpg"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "x.jpg"));
}

TEST(PreviewStore, UnwritableFolderIsIgnored) {
    TempDir tmp;
    // A plain file named `thumbs` blocks the folder from being created. The call must return
    // without a stored preview and without throwing.
    write_text(tmp / "thumbs", "a file where the folder should be");
    auto photo = kt::pattern_image(64, 64, PixelFormat::Rgb8);
    const PreviewSize tile[] = {PreviewSize::Tile};
    ensure_thumbnails(tmp.path(), kKey, photo, tile);
    EXPECT_FALSE(read_cached_thumbnail(tmp.path(), kKey, PreviewSize::Tile));
}

TEST(PreviewStore, ConcurrentWritersLeaveOneWholeFile) {
    TempDir tmp;
    const auto photo = kt::pattern_image(1200, 800, PixelFormat::Rgb8);
    const auto path = *thumbnail_path(tmp.path(), kOtherKey, PreviewSize::Tile);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, seen{0};

    // A reader sees either no preview or a complete one, never a part.
    std::thread reader([&] {
        while (!stop.load()) {
            auto bytes = read_cached_thumbnail(tmp.path(), kOtherKey, PreviewSize::Tile);
            if (!bytes) continue;
            ++seen;
            auto r = ImageReader::from_bytes(*bytes);
            auto img = r.decode();
            // Any readable file that fails to decode, or decodes at the wrong size, counts as
            // torn.
            if (!img || img->size() != Size{640, 427}) ++torn;
        }
    });
    std::vector<std::thread> writers;
    // 6 writers each store 15 times, at JPEG qualities 40 to 90 in steps of 10.
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            // Different qualities make the writers' bytes differ, so a shared
            // temporary file would show up as a broken JPEG.
            for (int i = 0; i < 15; ++i) {
                auto jpeg = image::encode_jpeg(image::resize_area(photo, {640, 427}), 40 + t * 10);
                ASSERT_TRUE(jpeg);
                store_thumbnail(tmp.path(), kOtherKey, PreviewSize::Tile, *jpeg);
            }
        });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    // Guards against a reader that never saw a file and so proved nothing.
    EXPECT_GT(seen.load(), 0);
    auto final_bytes = read_file(path);
    ASSERT_TRUE(final_bytes);
    EXPECT_EQ(decode_bytes(*final_bytes).size(), (Size{640, 427}));
    std::vector<std::string> left;
    // Only the final file may remain in the thumbs folder, so no temporary file from any writer is
    // left behind.
    for (auto& e : std::filesystem::directory_iterator(path.parent_path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{kOtherKey + ".jpg"});
}

TEST(PreviewStore, DecodeErrorsComeFromTheDecoder) {
    const auto jpeg = kt::jpeg_bytes(kt::pattern_image(300, 200, PixelFormat::Rgb8));
    auto truncated = ImageReader::from_bytes(jpeg.substr(0, jpeg.size() / 2));
    auto t = decode_preview(truncated);
    ASSERT_FALSE(t);
    // The decoder's own message is passed through unchanged.
    EXPECT_EQ(t.error(), "JPEG: Premature end of JPEG file");

    auto huge = ImageReader::from_bytes(kt::png_claiming(20000, 20000));
    auto h = decode_preview(huge);
    ASSERT_FALSE(h);
    // 20000 * 20000 * 4 bytes per pixel = 1600000000, which exceeds the limit, so the decode is
    // refused from the header alone.
    EXPECT_EQ(h.error(),
              "an image of 20000 x 20000 pixels needs 1600000000 bytes, above the decoding limit of 536870912 bytes");
}
