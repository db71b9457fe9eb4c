// The sheet renderer: pixel lengths, where the photo lands, compositing, the
// PDF it gives and its refusals, and the calibration bar.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <limits>

#include "image/test_images.h"
#include "print/pdf_reader.h"
#include "image/resize.h"
#include "print/render.h"
#include "print/render_parallel.h"
#include "print/render_pdf.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::read_pdf_sheet;
using kestrova::testing::TempDir;
using kestrova::testing::write_text;

namespace {

Geometry sheet(double w_mm, double h_mm, int dpi, bool borderless, double margin_mm = 0) {
    return Geometry{w_mm, h_mm, w_mm - 2 * margin_mm, h_mm - 2 * margin_mm, margin_mm, margin_mm, dpi, dpi, borderless};
}

}  // namespace

TEST(MmToPx, RoundsHalfAwayAndNeverGivesLessThanOnePixel) {
    struct Case {
        double mm, dpi;
        std::int64_t px;
    } cases[] = {
        {101.6, 300, 1200},
        {152.4, 300, 1800},
        {63.5, 1, 3},  // 2.5 px: half away from zero
        {0, 300, 1},   // a 0 mm margin is still one pixel
        {-10, 300, 1},
        {std::nan(""), 300, 1},
        {1e300, 300, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(mm_to_px(c.mm, c.dpi), c.px) << c.mm << " mm at " << c.dpi;
}

TEST(PlacePhoto, FillFitAndTheAreaOfBorderedSheets) {
    // 1800 x 1200 at 300 dpi: the photo area has aspect 1.5.
    const Geometry wide = sheet(152.4, 101.6, 300, true);

    // Aspect 1.45: a fill cuts 3.3 %, so the photo covers the sheet and is
    // cut equally at the top and bottom.
    auto near = place_photo(sheet_layout(wide), true, 1450, 1000);
    EXPECT_TRUE(near.filled);
    EXPECT_NEAR(near.fill_trim, 1 - 1.2 / (1800.0 / 1450), 1e-12);
    EXPECT_DOUBLE_EQ(near.w, 1800);
    EXPECT_DOUBLE_EQ(near.x, 0);
    EXPECT_LT(near.y, 0);
    EXPECT_DOUBLE_EQ(near.y, (1200 - near.h) / 2);
    EXPECT_EQ(near.draw_w, 1800u);
    EXPECT_EQ(near.draw_h, 1241u);
    EXPECT_EQ(near.top, -21);

    // Aspect 1.35: a fill would cut 10 %: fitted whole with white bands.
    auto far = place_photo(sheet_layout(wide), true, 1350, 1000);
    EXPECT_FALSE(far.filled);
    EXPECT_NEAR(far.fill_trim, 0.1, 1e-12);
    EXPECT_DOUBLE_EQ(far.scale, 1.2);
    EXPECT_DOUBLE_EQ(far.x, 90);
    EXPECT_EQ(far.left, 90);
    EXPECT_EQ(far.draw_w, 1620u);

    // Bordered: always fitted inside the printable area, even at trim 0.
    auto bordered = sheet_layout(sheet(152.4, 101.6, 300, false, 0));
    EXPECT_EQ(bordered, (SheetLayout{1800, 1200, 1800, 1200, 1, 1}));  // 0 mm margins: the area at (1, 1)
    auto same_shape = place_photo(bordered, false, 1500, 1000);
    EXPECT_FALSE(same_shape.filled);
    EXPECT_DOUBLE_EQ(same_shape.fill_trim, 0);
    EXPECT_EQ(same_shape.left, 1);
    EXPECT_EQ(same_shape.top, 1);
    EXPECT_DOUBLE_EQ(same_shape.x, 1);

    auto margins = sheet_layout(sheet(101.6, 152.4, 300, false, 3.4));
    EXPECT_EQ(margins.off_x, 40);
    EXPECT_EQ(margins.area_w, 1120);
}

TEST(DrawOver, CompositesOverWhiteAndClipsAtTheEdges) {
    struct Case {
        std::uint8_t r, g, b, a;
        std::uint8_t out;  // every channel over white, when the photo is grey
    } cases[] = {
        {0, 0, 0, 255, 0},        // opaque replaces
        {0, 0, 0, 0, 255},        // transparent leaves white
        {0, 0, 0, 128, 127},      // 255 × 127 / 255
        {255, 255, 255, 128, 255},  // white over white stays white (no rounding loss)
        {100, 100, 100, 1, 254},
    };
    for (const auto& c : cases) {
        auto canvas = white_canvas(3, 3);
        auto photo = image::Image::blank(1, 1, image::PixelFormat::Rgba8);
        photo.pixels = {c.r, c.g, c.b, c.a};
        draw_over(canvas, photo, 1, 1);
        EXPECT_EQ(canvas.row(1)[3], c.out) << int(c.a);
        EXPECT_EQ(canvas.row(0)[0], 255);
    }

    // A photo larger than the canvas, placed off its corner, is clipped.
    auto canvas = white_canvas(4, 4);
    auto photo = image::Image::blank(4, 4, image::PixelFormat::Gray8);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) photo.row(y)[x] = static_cast<std::uint8_t>(10 * y + x);
    draw_over(canvas, photo, -2, 3);
    EXPECT_EQ(canvas.row(3)[0], 2);  // photo (2, 0)
    EXPECT_EQ(canvas.row(3)[3 * 1], 3);
    EXPECT_EQ(canvas.row(3)[3 * 2], 255);
    EXPECT_EQ(canvas.row(2)[0], 255);
}

TEST(RenderPhotoSheet, TransparentPixelsPrintWhiteOnAPageOfThePapersSize) {
    TempDir dir;
    // Left half opaque red, right half transparent blue: the blue must never show.
    auto img = image::Image::blank(60, 40, image::PixelFormat::Rgba8);
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 60; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            if (x < 30) p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
            else p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 0;
        }
    write_text(dir / "photo.png", kestrova::testing::png_bytes(img));

    // 30.48 x 20.32 mm at 100 dpi: a 120 x 80 raster.
    auto out = render_photo_sheet(sheet(30.48, 20.32, 100, true), (dir / "photo.png").string());
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->format, "application/pdf");
    EXPECT_EQ(out->pages, 1u);
    EXPECT_NEAR(out->page_w_pt, 86.4, 1e-9);
    EXPECT_NEAR(out->page_h_pt, 57.6, 1e-9);

    auto pdf = read_pdf_sheet(out->document);
    ASSERT_TRUE(pdf.has_value());
    EXPECT_EQ(pdf->pages, 1);
    EXPECT_DOUBLE_EQ(pdf->page_w_pt, 86.4);
    EXPECT_DOUBLE_EQ(pdf->page_h_pt, 57.6);
    EXPECT_EQ(pdf->width, 120u);
    EXPECT_EQ(pdf->height, 80u);
    const std::uint8_t* red = pdf->pixel(10, 40);
    EXPECT_EQ((std::array{red[0], red[1], red[2]}), (std::array<std::uint8_t, 3>{255, 0, 0}));
    for (std::uint32_t x : {70u, 100u, 119u}) {
        const std::uint8_t* p = pdf->pixel(x, 40);
        EXPECT_EQ((std::array{p[0], p[1], p[2]}), (std::array<std::uint8_t, 3>{255, 255, 255})) << x;
    }

    ASSERT_TRUE(out->report.has_value());
    const PrintReport& r = *out->report;
    EXPECT_EQ(r.raster_w_px, 120u);
    EXPECT_EQ(r.raster_h_px, 80u);
    EXPECT_EQ(r.raster_dpi, 100);
    EXPECT_TRUE(r.filled);
    EXPECT_DOUBLE_EQ(r.scale, 2);
    EXPECT_EQ(r.photo_rect_px, (std::array<double, 4>{0, 0, 120, 80}));
}

TEST(RenderPhotoSheet, ReducedJpegDecodeKeepsTheComputedSizeAndBands) {
    TempDir dir;
    write_text(dir / "photo.jpg", kestrova::testing::jpeg_bytes(kestrova::testing::pattern_image(1600, 1200, image::PixelFormat::Rgb8)));
    // A portrait 4x6 in sheet at 100 dpi, bordered with 5.08 mm margins:
    // the 4:3 photo is fitted across the 360 px printable width.
    auto out = render_photo_sheet(sheet(101.6, 152.4, 100, false, 5.08), (dir / "photo.jpg").string());
    ASSERT_TRUE(out.has_value()) << out.error().text();
    auto pdf = read_pdf_sheet(out->document);
    ASSERT_TRUE(pdf.has_value());
    EXPECT_EQ(pdf->width, 400u);
    EXPECT_EQ(pdf->height, 600u);
    const PrintReport& r = *out->report;
    EXPECT_FALSE(r.filled);
    EXPECT_DOUBLE_EQ(r.scale, 360.0 / 1600);
    EXPECT_DOUBLE_EQ(r.photo_rect_px[0], 20);
    EXPECT_DOUBLE_EQ(r.photo_rect_px[1], 20 + (560 - 270) / 2.0);
    EXPECT_DOUBLE_EQ(r.photo_rect_px[3], 270);
    // White above the photo, the photo's pattern inside it (the pattern's
    // top-left corner is dark in every channel).
    EXPECT_EQ(pdf->pixel(200, 100)[0], 255);
    EXPECT_LT(pdf->pixel(22, 168)[0], 60);
    EXPECT_EQ(pdf->pixel(19, 300)[0], 255);  // the margin
}

TEST(RenderPhotoSheet, FilesThatCannotBeDrawnAreDecodeFailures) {
    TempDir dir;
    const std::string png = kestrova::testing::png_bytes(kestrova::testing::pattern_image(8, 8, image::PixelFormat::Rgb8));
    write_text(dir / "photo.txt", png);
    write_text(dir / "broken.jpg", "\xFF\xD8\xFF\xE0 not really a jpeg");
    const Geometry g = sheet(101.6, 152.4, 300, true);
    for (const char* name : {"photo.txt", "broken.jpg", "missing.png"}) {
        auto out = render_photo_sheet(g, (dir / name).string());
        ASSERT_FALSE(out.has_value()) << name;
        EXPECT_EQ(out.error().code, kDecodeFailed);
        EXPECT_TRUE(out.error().message.starts_with("File final tidak dapat dirender: ")) << out.error().message;
        EXPECT_GT(out.error().message.size(), std::string("File final tidak dapat dirender: ").size());
        EXPECT_FALSE(out.error().uncertain);
    }
}

TEST(RenderPhotoSheet, AnAbsurdSheetIsRefusedBeforeAnyAllocation) {
    TempDir dir;
    write_text(dir / "p.png", kestrova::testing::png_bytes(kestrova::testing::pattern_image(8, 8, image::PixelFormat::Rgb8)));
    auto out = render_photo_sheet(sheet(100000, 100000, 300, true), (dir / "p.png").string());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, kRenderFailed);
}

// A job's decode takes its memory from the shared decode budget: the sheet
// waits while the budget is spent, reserves the file, the decode and one more
// picture, and gives it all back whether the sheet is drawn or not; a photo
// above the whole budget is still drawn (alone).
TEST(RenderPhotoSheet, TheDecodeReservesFromTheSharedBudgetAndGivesItBack) {
    TempDir dir;
    const std::string png = kestrova::testing::png_bytes(kestrova::testing::pattern_image(400, 300, image::PixelFormat::Rgb8));
    write_text(dir / "photo.png", png);
    write_text(dir / "cut.png", png.substr(0, png.size() / 2));  // the header is whole, the pixels are not
    RoleBinding binding;
    binding.geometry = sheet(101.6, 152.4, 100, true);
    auto job_for = [&](const char* name) {
        Job j;
        j.file_path = (dir / name).string();
        return j;
    };
    // The file, a decode of four channels (as a PNG counts) and one more picture.
    auto measure = [](std::uint64_t file_bytes) { return file_bytes + 2ull * 400 * 300 * 4; };

    {
        MemoryBudget budget(8 << 20);
        PdfSheetRenderer renderer(&budget);
        auto held = budget.reserve(8 << 20);
        auto drawn = std::async(std::launch::async, [&] { return renderer.render_job(binding, job_for("photo.png")); });
        for (int i = 0; i < 200 && budget.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(budget.waiting(), 1u) << "the sheet waits for the spent budget";
        EXPECT_EQ(drawn.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        held.release();
        auto out = drawn.get();
        ASSERT_TRUE(out.has_value()) << out.error().text();
        EXPECT_EQ(budget.in_use(), 0u);
    }
    struct Case {
        const char* file;
        bool drawn;
        std::uint64_t capacity;
        std::uint64_t peak;
    } cases[] = {
        {"photo.png", true, 8 << 20, measure(png.size())},
        {"cut.png", false, 8 << 20, measure(png.size() / 2)},  // reserved, then the decode fails
        {"missing.png", false, 8 << 20, 0},
        {"photo.png", true, 4096, 4096},  // above the whole budget: drawn alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " in " << c.capacity);
        MemoryBudget budget(c.capacity);
        auto out = PdfSheetRenderer(&budget).render_job(binding, job_for(c.file));
        EXPECT_EQ(out.has_value(), c.drawn);
        EXPECT_EQ(budget.peak(), c.peak);
        EXPECT_EQ(budget.in_use(), 0u) << "given back";
    }
}

TEST(CalibrationCanvas, BarIsOneHundredMillimetresWithTicks) {
    auto black = [](const image::Image& c, std::int64_t x, std::int64_t y) { return c.row(y)[x * 3] == 0; };
    auto count_row = [](const image::Image& c, std::uint32_t y) {
        int n = 0;
        for (std::uint32_t x = 0; x < c.width; ++x) n += c.row(y)[x * 3] == 0;
        return n;
    };

    // 1800 x 1200 landscape: horizontal, columns 309..1489 on rows 600..603,
    // ticks of 59 rows at both ends.
    auto land = calibration_canvas(sheet(152.4, 101.6, 300, true));
    EXPECT_EQ(count_row(land, 600), 1181);
    EXPECT_EQ(count_row(land, 603), 1181);
    EXPECT_EQ(count_row(land, 599), 0);
    EXPECT_TRUE(black(land, 309, 600));
    EXPECT_TRUE(black(land, 1489, 600));
    EXPECT_FALSE(black(land, 308, 600));
    EXPECT_FALSE(black(land, 1490, 600));
    EXPECT_EQ(count_row(land, 658), 2);  // the ticks' last row
    EXPECT_EQ(count_row(land, 659), 0);

    // 1200 x 1800 portrait: still horizontal, 1160 pixels.
    auto portrait = calibration_canvas(sheet(101.6, 152.4, 300, true));
    EXPECT_EQ(count_row(portrait, 900), 1160);

    // 1051 x 1500: too narrow for 95 mm, so vertical from row 159 on columns 525..528.
    auto narrow = calibration_canvas(sheet(89, 127, 300, true));
    ASSERT_EQ(narrow.width, 1051u);
    EXPECT_FALSE(black(narrow, 525, 158));
    EXPECT_EQ(count_row(narrow, 159), 59);  // the top tick, rightwards
    EXPECT_EQ(count_row(narrow, 700), 4);
    EXPECT_TRUE(black(narrow, 528, 1339));
    EXPECT_FALSE(black(narrow, 525, 1340));

    // A sheet too small for any bar draws nothing and stays inside the canvas.
    auto tiny = calibration_canvas(sheet(2, 2, 300, true));
    for (std::uint32_t y = 0; y < tiny.height; ++y) EXPECT_EQ(count_row(tiny, y), 0);
}

TEST(OnePagePdf, CrossReferenceOffsetsPointAtTheirObjects) {
    PdfImage img{1, 1, 1, PdfImageFilter::Flate, *flate_compress(std::vector<std::uint8_t>{7}, 1)};
    std::string pdf = one_page_image_pdf(img, 288, 419.52755905511811);
    EXPECT_NE(pdf.find("/MediaBox [0 0 288 419.5276]"), std::string::npos);
    auto xref = pdf.find("xref\n0 6\n");
    ASSERT_NE(xref, std::string::npos);
    auto startxref = pdf.find("startxref\n");
    EXPECT_EQ(std::stoul(pdf.substr(startxref + 10)), xref);
    std::size_t entry = xref + 9 + 20;  // after the free entry
    for (int obj = 1; obj <= 5; ++obj, entry += 20) {
        std::size_t off = std::stoul(pdf.substr(entry, 10));
        EXPECT_EQ(pdf.compare(off, std::to_string(obj).size() + 6, std::to_string(obj) + " 0 obj"), 0) << obj;
    }
    auto read = read_pdf_sheet(pdf);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->pixels, std::vector<std::uint8_t>{7});
}

TEST(RenderParallel, ResizeDoesNotDependOnThreads) {
    auto img = kestrova::testing::pattern_image(403, 301, image::PixelFormat::Rgba8);
    for (image::Size to : {image::Size{160, 120}, image::Size{900, 700}, image::Size{403, 90}}) {
        auto one = image::resize_lanczos3(img, to, 1);
        auto many = image::resize_lanczos3(img, to, 8);
        ASSERT_EQ(one.size(), to);
        EXPECT_EQ(one.pixels, many.pixels) << to.width << "x" << to.height;
    }
}

TEST(RenderParallel, FlateInPiecesInflatesToTheInput) {
    std::vector<std::uint8_t> raster(5 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<std::uint8_t>((i * 7919) >> 9);
    for (unsigned threads : {1u, 3u, 8u}) {
        auto z = flate_compress_parallel(raster, 1, threads);
        ASSERT_TRUE(z.has_value()) << z.error();
        std::vector<std::uint8_t> back(raster.size());
        uLongf n = back.size();
        ASSERT_EQ(uncompress(back.data(), &n, reinterpret_cast<const Bytef*>(z->data()), z->size()), Z_OK) << threads;
        EXPECT_EQ(n, raster.size());
        EXPECT_EQ(back, raster) << threads;
    }
}
