/*
 * Tests the image layer on bytes made by test encoders: recognising a format from its leading
 * bytes, sizing with fit_within, the area and Lanczos resizers, JPEG, PNG and WebP round trips,
 * and refusals by the decoders. An ImageReader is built from bytes or opened from a file. It is
 * then asked for dimensions, decode_cost or decode, with DecodeOptions carrying the byte limit, an
 * at_least size for reduced JPEG decodes and an optional shared CoefficientArena. Several tests
 * call one reader more than once with different options, so repeated decodes must agree.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "image/image.h"
#include "image/resize.h"
#include "image/test_images.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace kestrova::image;
using kestrova::testing::jpeg_bytes;
using kestrova::testing::pattern_image;
using kestrova::testing::png_bytes;
using kestrova::testing::progressive_jpeg_bytes;
using kestrova::testing::png_claiming;
using kestrova::testing::webp_bytes;

// detect_format looks only at the leading bytes. A container signature followed by the wrong type
// gives nullopt, and so do a prefix too short for the full signature and empty input.
TEST(Format, RecognisedByFirstBytesOnly) {
    using namespace std::string_literals;
    struct Case {
        std::string head;
        std::optional<Format> want;
    };
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0rest"s, Format::Jpeg},
        {"\x89PNG\r\n\x1A\nrest"s, Format::Png},
        {"RIFF\x10\0\0\0WEBPVP8 "s, Format::Webp},
        {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
        {"GIF89a...."s, Format::Gif},
        {"II*\0xxxx"s, Format::Tiff},
        {"BM......"s, Format::Bmp},
        {"\0\0\1\0\1\0"s, Format::Ico},
        {"#?RADIANCE\n"s, Format::Hdr},
        {"\0\0\0\x1C" "ftypavif"s, Format::Avif},
        {"qoif...."s, Format::Qoi},
        {"P6\n1 1\n"s, Format::Pnm},
        {"farbfeld"s, Format::Farbfeld},
        {"\xFF\xD8"s, std::nullopt},  // too short for the JPEG signature
        {"hello, this is text"s, std::nullopt},
        {""s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_format(c.head), c.want) << c.head;
}

TEST(Format, OnlyJpegPngWebpDecode) {
    // The length 14 is passed explicitly because the literal holds NUL bytes, which would
    // otherwise end the string at the first one.
    auto gif = ImageReader::from_bytes(std::string("GIF89a\x01\0\x01\0\0\0\0;", 14));
    auto r = gif.decode();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the GIF image format is not supported");

    // Unrecognised bytes fail with their own message, distinct from the one for a known format
    // that has no decoder.
    auto text = ImageReader::from_bytes("just some text");
    auto t = text.decode();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "the image format could not be determined");
}

// The source is scaled to touch the box with its shape kept, and small images are enlarged.
// Example: 6000 x 4000 into 640 x 640 scales by 640/6000, so 4000 x 640/6000 = 426.67 becomes 427.
// 200 x 100 into 5 x 5 gives a height of 2.5, which becomes 3. A side never drops below 1.
TEST(Resize, FitWithinRoundsHalfAwayFromZero) {
    struct Case {
        Size src, box, want;
    };
    const Case cases[] = {
        {{6000, 4000}, {640, 640}, {640, 427}},
        {{6000, 4000}, {1600, 1600}, {1600, 1067}},
        {{300, 200}, {640, 640}, {640, 427}},  // enlarged to touch the box
        {{10000, 1}, {640, 640}, {640, 1}},    // never 0 rows
        {{1, 10000}, {640, 640}, {1, 640}},
        {{640, 640}, {640, 640}, {640, 640}},
        {{200, 100}, {5, 5}, {5, 3}},  // 2.5 rounds up, not to even
        {{5120, 2880}, {640, 640}, {640, 360}},
        {{3840, 2400}, {1600, 1600}, {1600, 1000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_within(c.src, c.box), c.want) << c.src.width << "x" << c.src.height;
}

TEST(Resize, AreaAveragesWholeSpansAndWeighsEnlargedPixels) {
    // Builds a one-row grey image from the given values, so each case can be checked sample by
    // sample.
    auto row = [](std::initializer_list<int> v) {
        auto img = Image::blank(static_cast<std::uint32_t>(v.size()), 1, PixelFormat::Gray8);
        std::size_t i = 0;
        for (int x : v) img.pixels[i++] = static_cast<std::uint8_t>(x);
        return img;
    };
    auto values = [](const Image& img) { return std::vector<int>(img.pixels.begin(), img.pixels.end()); };

    // 4 -> 2: spans [0,2) and [2,4); 227.5 rounds to 228.
    EXPECT_EQ(values(resize_area(row({0, 100, 200, 255}), {2, 1})), (std::vector<int>{50, 228}));
    // 5 -> 2: step 2.5, spans [0,3) and [3,5).
    EXPECT_EQ(values(resize_area(row({30, 60, 90, 100, 200}), {2, 1})), (std::vector<int>{60, 150}));
    // 2 -> 3: the middle pixel covers half of each source pixel.
    EXPECT_EQ(values(resize_area(row({0, 200}), {3, 1})), (std::vector<int>{0, 100, 200}));
    // 1 -> 4: every target pixel lies inside the one source pixel.
    EXPECT_EQ(values(resize_area(row({77}), {4, 1})), (std::vector<int>{77, 77, 77, 77}));
}

// A flat colour must come out unchanged from both resizers at every size, including one pixel and
// extreme shapes. The output must keep the RGBA layout and have exactly the requested size.
TEST(Resize, ExactSizesAndFlatColourKept) {
    const Size sizes[] = {{1, 1}, {7, 3}, {640, 427}, {1000, 2}, {2, 1000}};
    auto flat = Image::blank(321, 123, PixelFormat::Rgba8);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
        flat.pixels[i] = 10;
        flat.pixels[i + 1] = 128;
        flat.pixels[i + 2] = 250;
        flat.pixels[i + 3] = 200;
    }
    for (auto s : sizes) {
        using Resize = Image (*)(const Image&, Size);
        // Both resizers run through one function-pointer type. The Lanczos one is wrapped in a
        // lambda without captures, which converts to that pointer type.
        for (Resize f : {Resize(&resize_area), Resize([](const Image& i, Size to) { return resize_lanczos3(i, to); })}) {
            Image out = f(flat, s);
            ASSERT_EQ(out.size(), s);
            ASSERT_EQ(out.format, PixelFormat::Rgba8);
            for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
                ASSERT_EQ(out.pixels[i], 10);
                ASSERT_EQ(out.pixels[i + 1], 128);
                ASSERT_EQ(out.pixels[i + 2], 250);
                ASSERT_EQ(out.pixels[i + 3], 200);
            }
        }
    }
}

// Each encoded picture is read back. Lossless cases must match exactly; lossy ones must stay
// within a mean absolute error per sample against the original with the same pixel layout.
TEST(Codecs, RoundTripEachFormatAndPixelLayout) {
    struct Case {
        const char* name;
        std::string bytes;
        PixelFormat want;
        double mean_error;  // mean absolute difference per sample
    };
    const auto rgb = pattern_image(37, 21, PixelFormat::Rgb8);
    const auto gray = pattern_image(37, 21, PixelFormat::Gray8);
    const auto rgba = pattern_image(37, 21, PixelFormat::Rgba8);
    const auto ga = pattern_image(37, 21, PixelFormat::GrayAlpha8);
    const Case cases[] = {
        {"jpeg rgb", jpeg_bytes(rgb, 100), PixelFormat::Rgb8, 2},
        {"jpeg grey", jpeg_bytes(gray, 100), PixelFormat::Gray8, 1},
        {"png rgb", png_bytes(rgb), PixelFormat::Rgb8, 0},
        {"png grey", png_bytes(gray), PixelFormat::Gray8, 0},
        {"png rgba", png_bytes(rgba), PixelFormat::Rgba8, 0},
        {"png grey+alpha", png_bytes(ga), PixelFormat::GrayAlpha8, 0},
        {"webp rgba lossless", webp_bytes(rgba), PixelFormat::Rgba8, 0},
        {"webp rgb", webp_bytes(rgb), PixelFormat::Rgb8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = ImageReader::from_bytes(c.bytes);
        // dimensions comes from the header and must agree with the decode. source records the full
        // size, which equals the decoded size when no reduction is asked for.
        auto dims = reader.dimensions();
        ASSERT_TRUE(dims) << dims.error();
        EXPECT_EQ(*dims, (Size{37, 21}));
        auto img = reader.decode();
        ASSERT_TRUE(img) << img.error();
        EXPECT_EQ(img->size(), (Size{37, 21}));
        EXPECT_EQ(img->source, (Size{37, 21}));
        ASSERT_EQ(img->format, c.want);
        const Image& ref = c.want == PixelFormat::Rgb8 ? rgb : c.want == PixelFormat::Gray8 ? gray
                           : c.want == PixelFormat::Rgba8 ? rgba : ga;
        double total = 0;
        for (std::size_t i = 0; i < ref.pixels.size(); ++i) total += std::abs(int(ref.pixels[i]) - int(img->pixels[i]));
        EXPECT_LE(total / static_cast<double>(ref.pixels.size()), c.mean_error);
    }
}

TEST(Codecs, TruncatedOrCorruptDataIsRefused) {
    const auto rgb = pattern_image(200, 150, PixelFormat::Rgb8);
    const std::string jpeg = jpeg_bytes(rgb);
    const std::string png = png_bytes(rgb);
    const std::string webp = webp_bytes(rgb);
    // Overwrites 64 bytes in the middle of a valid JPEG and leaves its header intact, so the
    // refusal comes during decoding.
    std::string garbled = jpeg;
    for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 64; ++i) garbled[i] = '\xFF';
    struct Case {
        const char* name;
        std::string bytes;
        const char* prefix;
    };
    const Case cases[] = {
        {"jpeg cut in half", jpeg.substr(0, jpeg.size() / 2), "JPEG: Premature end of JPEG file"},
        {"jpeg header only", jpeg.substr(0, 200), "JPEG: "},
        {"jpeg body overwritten", garbled, "JPEG: "},
        {"png cut in half", png.substr(0, png.size() / 2), "PNG: "},
        {"webp cut in half", webp.substr(0, webp.size() / 2), "WebP: "},
    };
    // Each error must start with its codec's name. Only the half-length JPEG case checks longer
    // wording.
    for (const auto& c : cases) {
        auto reader = ImageReader::from_bytes(c.bytes);
        auto img = reader.decode();
        ASSERT_FALSE(img) << c.name;
        EXPECT_TRUE(img.error().starts_with(c.prefix)) << c.name << ": " << img.error();
    }
}

TEST(Codecs, LimitIsCheckedFromTheHeaderBeforeDecoding) {
    // 30000 x 30000 RGBA would need 3.6 GB: refused at once, never allocated.
    auto reader = ImageReader::from_bytes(png_claiming(30000, 30000));
    auto dims = reader.dimensions();
    ASSERT_TRUE(dims) << dims.error();
    EXPECT_EQ(*dims, (Size{30000, 30000}));
    // The decode is timed to show the refusal comes from the header alone: 30000 x 30000 x 4 =
    // 3,600,000,000 bytes is above the default limit of 536,870,912, and the error must arrive
    // within 200 ms.
    auto t0 = std::chrono::steady_clock::now();
    auto img = reader.decode();
    auto spent = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(),
              "an image of 30000 x 30000 pixels needs 3600000000 bytes, above the decoding limit of 536870912 bytes");
    EXPECT_LT(spent, std::chrono::milliseconds(200));

    // Every decoder honours a smaller limit; 100 x 80 RGB needs 24000 bytes.
    const auto rgb = pattern_image(100, 80, PixelFormat::Rgb8);
    // Each codec is checked at the exact edge: 100 x 80 x 3 = 24000 bytes is refused at a limit of
    // 23999 and accepted at 24000, with the same reader decoding both times.
    for (const auto& bytes : {jpeg_bytes(rgb), png_bytes(rgb), webp_bytes(rgb)}) {
        DecodeOptions tight;
        tight.max_bytes = 23999;
        auto r = ImageReader::from_bytes(bytes);
        auto refused = r.decode(tight);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "an image of 100 x 80 pixels needs 24000 bytes, above the decoding limit of 23999 bytes");
        tight.max_bytes = 24000;
        EXPECT_TRUE(r.decode(tight));
    }
}

// With at_least set, a JPEG is expected to decode at 1/8, 1/4 or 1/2 scale only when that scale
// gives exactly the wanted size or at least twice it; otherwise it decodes at full size. Example:
// 1920 x 1200 for 320 x 200 gives 240 x 150 at 1/8, which is too small. 1/4 gives 480 x 300,
// neither exact nor twice. 1/2 gives 960 x 600, at least 640 x 400, so 1/2 is chosen.
TEST(Codecs, JpegReducedDecodeStaysAtLeastTheWantedSize) {
    struct Case {
        Size full, want, got;
    };
    const Case cases[] = {
        {{2048, 1152}, {256, 144}, {256, 144}},    // exactly 1/8
        {{2048, 1152}, {640, 360}, {2048, 1152}},  // 1/2 would give 1024: neither exact nor twice
        {{1920, 1200}, {320, 200}, {960, 600}},    // 1/8 too small, 1/4 uneven, 1/2 at least twice
        {{300, 200}, {640, 427}, {300, 200}},      // enlarging: full size
    };
    for (const auto& c : cases) {
        auto bytes = jpeg_bytes(pattern_image(c.full.width, c.full.height, PixelFormat::Rgb8));
        auto reader = ImageReader::from_bytes(bytes);
        DecodeOptions o;
        o.at_least = c.want;
        auto img = reader.decode(o);
        ASSERT_TRUE(img) << img.error();
        EXPECT_EQ(img->size(), c.got) << c.full.width << "x" << c.full.height;
        // source keeps the full size even when fewer pixels were decoded.
        EXPECT_EQ(img->source, c.full);
    }
}

// decode_cost reports pixel bytes at the size decode would choose. For progressive JPEGs only, it
// also reports coefficient bytes, which stay at full size even when reduced. Colour 640 x 480
// gives (4800 + 2400) x 128 = 921,600. Grey gives 4800 x 128 = 614,400. An RGB PNG is costed at
// four channels: 100 x 50 x 4 = 20,000.
TEST(Codecs, DecodeCostFromTheHeaderMatchesTheDecode) {
    using PF = image::PixelFormat;
    // 640 x 480 in 4:2:0: luma 80 x 60 blocks, each chroma 40 x 30, 128 bytes a block.
    const std::uint64_t colour_coefficients = (80 * 60 + 2 * 40 * 30) * 128;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<image::Size> at_least;
        std::uint64_t pixels;
        std::uint64_t coefficients;
    };
    const Case cases[] = {
        {"baseline, whole", jpeg_bytes(pattern_image(640, 480, PF::Rgb8)), std::nullopt, 640 * 480 * 3, 0},
        {"baseline, reduced", jpeg_bytes(pattern_image(640, 480, PF::Rgb8)), image::Size{80, 60}, 80 * 60 * 3, 0},
        {"progressive, whole", progressive_jpeg_bytes(pattern_image(640, 480, PF::Rgb8)), std::nullopt,
         640 * 480 * 3, colour_coefficients},
        {"progressive, reduced: coefficients stay whole", progressive_jpeg_bytes(pattern_image(640, 480, PF::Rgb8)),
         image::Size{160, 120}, 160 * 120 * 3, colour_coefficients},
        {"progressive grey", progressive_jpeg_bytes(pattern_image(640, 480, PF::Gray8)), std::nullopt, 640 * 480,
         80 * 60 * 128},
        {"PNG counts four channels", png_bytes(pattern_image(100, 50, PF::Rgb8)), std::nullopt, 100 * 50 * 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = image::ImageReader::from_bytes(c.bytes);
        image::DecodeOptions opts;
        opts.at_least = c.at_least;
        auto cost = reader.decode_cost(opts);
        ASSERT_TRUE(cost) << cost.error();
        EXPECT_EQ(cost->pixels, c.pixels);
        EXPECT_EQ(cost->coefficients, c.coefficients);
        auto img = reader.decode(opts);
        ASSERT_TRUE(img) << img.error();
        // The estimate is an upper bound: the decoded buffer may be smaller, as for the PNG
        // counted at four channels.
        EXPECT_LE(img->pixels.size(), cost->pixels);
    }
    // A JPEG signature followed by garbage must make decode_cost fail rather than report a cost.
    auto broken = image::ImageReader::from_bytes(std::string("\xFF\xD8\xFF\xE0garbage", 11));
    EXPECT_FALSE(broken.decode_cost({}));
}

TEST(Codecs, ProgressiveJpegReusesItsArenaWithTheSamePixels) {
    using PF = image::PixelFormat;
    // Larger, smaller, larger again and grey: each decode after the first
    // finds the blocks the one before left behind, and must see zeros.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<image::Size> at_least;
    };
    const Case cases[] = {
        {"640 x 480 colour", progressive_jpeg_bytes(pattern_image(640, 480, PF::Rgb8)), std::nullopt},
        {"320 x 200 colour, reduced", progressive_jpeg_bytes(pattern_image(320, 200, PF::Rgb8), 60), image::Size{80, 50}},
        {"640 x 480 colour again", progressive_jpeg_bytes(pattern_image(640, 480, PF::Rgb8), 75), std::nullopt},
        {"400 x 300 grey", progressive_jpeg_bytes(pattern_image(400, 300, PF::Gray8)), std::nullopt},
        {"baseline beside them", jpeg_bytes(pattern_image(200, 100, PF::Rgb8)), std::nullopt},
    };
    // One 1 MiB arena is shared by decodes of different sizes. Each result must equal a decode by
    // the same reader without the arena. After the first and largest picture, the arena keeps at
    // least its 921,600 bytes of blocks.
    image::CoefficientArena arena(1 << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image::DecodeOptions own;
        own.at_least = c.at_least;
        auto reader = image::ImageReader::from_bytes(c.bytes);
        auto expected = reader.decode(own);
        ASSERT_TRUE(expected) << expected.error();
        image::DecodeOptions shared = own;
        shared.coefficients = &arena;
        auto got = reader.decode(shared);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->size(), expected->size());
        EXPECT_TRUE(got->pixels == expected->pixels);
        // 640 x 480 in 4:2:0: luma 80 x 60 blocks, each chroma 40 x 30, 128 bytes a block.
        EXPECT_GE(arena.held(), (80u * 60 + 2 * 40 * 30) * 128) << "the largest picture's blocks stay held";
    }

    // A picture above what is kept decodes, then gives its memory back; the
    // decoding limit still covers the coefficients; a broken file fails alike.
    image::CoefficientArena small(1000);
    auto big = image::ImageReader::from_bytes(progressive_jpeg_bytes(pattern_image(640, 480, PF::Rgb8)));
    image::DecodeOptions opts;
    opts.coefficients = &small;
    // With an arena that keeps only 1000 bytes, a 921,600-byte picture still decodes, and held is
    // back to 0 afterwards.
    ASSERT_TRUE(big.decode(opts));
    EXPECT_EQ(small.held(), 0u);
    // 640 x 480 grey: 307,200 bytes of pixels fit, 614,400 of coefficients do not.
    auto grey = image::ImageReader::from_bytes(progressive_jpeg_bytes(pattern_image(640, 480, PF::Gray8)));
    // opts still points at the small arena. The limit equals the grey pixel bytes exactly, so only
    // the coefficients exceed it.
    opts.max_bytes = 640 * 480;
    auto refused = grey.decode(opts);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("JPEG: the image needs more memory than the decoding limit")) << refused.error();
    const std::string whole = progressive_jpeg_bytes(pattern_image(640, 480, PF::Rgb8));
    auto cut = image::ImageReader::from_bytes(whole.substr(0, whole.size() / 2));
    // A truncated file decoded with the shared arena must fail with the JPEG prefix, like any
    // other broken JPEG.
    auto failed = cut.decode({.max_bytes = image::kDefaultDecodeLimit, .at_least = std::nullopt, .coefficients = &arena});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("JPEG: ")) << failed.error();
}

// The open error carries the operating system's message and error number.
TEST(Codecs, FileReaderReportsOpenFailures) {
    auto r = ImageReader::open("/nonexistent/photo.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// The header is read from the file's first bytes; a JPEG whose first scan
// starts past them (large metadata segments) is read whole for it, and its
// cost and pixels are the same either way. A file above the reader's limit
// is refused when it is opened.
TEST(Codecs, FileReaderFindsTheHeaderFirstOrInTheWholeFile) {
    kestrova::testing::TempDir tmp;
    const std::string jpeg = jpeg_bytes(pattern_image(120, 80, PixelFormat::Rgb8));
    std::string padded = jpeg.substr(0, 2);  // SOI, then five 64 KiB application segments
    for (int i = 0; i < 5; ++i) {
        // Each inserted segment has a marker and a length of 0xFFFF, which counts its own two
        // length bytes, so 0xFFFF - 2 filler bytes follow. Five such segments push the first scan
        // past kHeadBytes.
        padded += "\xFF\xEF";
        padded += static_cast<char>(0xFF);
        padded += static_cast<char>(0xFF);
        padded.append(0xFFFF - 2, 'm');
    }
    padded += jpeg.substr(2);
    ASSERT_GT(padded.size(), ImageReader::kHeadBytes);
    // The plain and padded files must give the same dimensions, the same cost of 120 x 80 x 3 =
    // 28,800 pixel bytes, and a full decode.
    for (const auto& [name, bytes] : {std::pair{"plain.jpg", jpeg}, std::pair{"padded.jpg", padded}}) {
        kestrova::testing::write_text(tmp / name, bytes);
        auto r = ImageReader::open((tmp / name).string());
        ASSERT_TRUE(r) << r.error();
        auto dims = r->dimensions();
        ASSERT_TRUE(dims) << name << ": " << dims.error();
        EXPECT_EQ(*dims, (Size{120, 80})) << name;
        auto cost = r->decode_cost();
        ASSERT_TRUE(cost) << name << ": " << cost.error();
        EXPECT_EQ(cost->pixels, 120u * 80 * 3) << name;
        auto img = r->decode();
        ASSERT_TRUE(img) << name << ": " << img.error();
        EXPECT_EQ(img->size(), (Size{120, 80})) << name;
    }
    // Opening with a size limit one byte below the file's size is refused at open, and the message
    // states that limit.
    auto over = ImageReader::open((tmp / "padded.jpg").string(), padded.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Ukuran file melebihi " + std::to_string(padded.size() - 1) + " byte");
}
