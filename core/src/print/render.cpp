/*
 * Renders a photo or a calibration bar onto one white RGB canvas the size of the sheet at printer
 * resolution, then wraps it as a one-page PDF. sheet_layout converts the Geometry's millimetres to
 * pixels, and place_photo scales and centres the photo in the printable area. render_photo_sheet
 * decodes the photo under a memory reservation, resizes it with Lanczos, and composites it with
 * draw_over. wrap_in_pdf flate-compresses the raster and sets the page size in points from the
 * sheet's millimetres. PdfSheetRenderer only forwards to the two render functions.
 */
#include "print/render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "image/resize.h"
#include "print/render_parallel.h"
#include "print/render_pdf.h"

namespace kestrova {

namespace {

// Fast enough for a photo raster (a 4x6 in sheet at 300 dpi in a few tens of
// milliseconds) and lossless, so the printer gets the raster as drawn.
constexpr int kFlateLevel = 1;

// Prefix of every DECODE_FAILED message made in render_photo_sheet.
constexpr const char* kDecodePrefix = "File final tidak dapat dirender: ";

// std::round sends halves away from zero: 2.5 becomes 3 and −2.5 becomes −3.
double round_half_away(double v) { return std::round(v); }

// A rounded pixel length as a raster side: at least 1, at most 2^32 − 1.
std::uint32_t clamp_side(double v) {
    // NaN fails the comparison and, like anything that rounds below 1, becomes 1.
    double r = round_half_away(v);
    if (!(r >= 1.0)) return 1;
    if (r > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

// NaN becomes 0; the bound 9223372036854775807.0 is 2^63 as a double, so `>=` catches every value
// too large for int64 before the cast.
std::int64_t round_to_i64(double v) {
    double r = round_half_away(v);
    if (std::isnan(r)) return 0;
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

double pt_of_mm(double mm) { return mm / 25.4 * 72.0; }

PrintError render_failed(std::string text) { return PrintError::make(kRenderFailed, std::move(text)); }

// The canvas size, refused when it does not fit the drawing limit.
std::expected<std::pair<std::uint32_t, std::uint32_t>, PrintError> canvas_size(const SheetLayout& layout) {
    // The product is taken in 128 bits so it cannot wrap. At 3 bytes per pixel, a 4x6 in sheet at
    // 300 dpi is 1200 × 1800 × 3 = 6,480,000 bytes.
    const auto w = static_cast<std::uint64_t>(layout.canvas_w);
    const auto h = static_cast<std::uint64_t>(layout.canvas_h);
    if (w > 0xFFFFFFFFu || h > 0xFFFFFFFFu || static_cast<unsigned __int128>(w) * h * 3 > kMaxSheetBytes)
        return std::unexpected(render_failed(fmt::format(
            "Lembar {} × {} piksel terlalu besar untuk digambar; periksa ukuran kertas dan resolusi printer", w, h)));
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::expected<RenderedSheet, PrintError> wrap_in_pdf(const image::Image& canvas, const Geometry& g) {
    // Compressed on render_threads() threads; a failure comes back as RENDER_FAILED.
    auto packed = flate_compress_parallel(canvas.pixels, kFlateLevel, render_threads());
    if (!packed) return std::unexpected(render_failed(packed.error()));
    PdfImage img;
    img.width = canvas.width;
    img.height = canvas.height;
    img.components = canvas.channels();
    img.filter = PdfImageFilter::Flate;
    img.data = std::move(*packed);
    RenderedSheet sheet;
    // The page size comes from the geometry's millimetres, not from the pixel count, so pixel
    // rounding never changes the page.
    sheet.page_w_pt = pt_of_mm(g.sheet_w_mm);
    sheet.page_h_pt = pt_of_mm(g.sheet_h_mm);
    sheet.document = one_page_image_pdf(img, sheet.page_w_pt, sheet.page_h_pt);
    sheet.format = "application/pdf";
    sheet.pages = 1;
    return sheet;
}

}  // namespace

// Never below 1 pixel, so 0 mm still gives 1; for example, 101.6 mm at 300 dpi is 1200 pixels.
std::int64_t mm_to_px(double mm, double dpi) {
    std::int64_t v = round_to_i64(mm / 25.4 * dpi);
    return v < 1 ? 1 : v;
}

SheetLayout sheet_layout(const Geometry& g) {
    SheetLayout l;
    l.canvas_w = mm_to_px(g.sheet_w_mm, g.dpi_x);
    l.canvas_h = mm_to_px(g.sheet_h_mm, g.dpi_y);
    // A borderless sheet uses the whole canvas and ignores the margins.
    if (g.borderless) {
        l.area_w = l.canvas_w;
        l.area_h = l.canvas_h;
        l.off_x = l.off_y = 0;
    } else {
        // Each length is rounded on its own, so off_x + area_w may differ from what a single
        // rounding of the sum would give by a pixel.
        l.area_w = mm_to_px(g.printable_w_mm, g.dpi_x);
        l.area_h = mm_to_px(g.printable_h_mm, g.dpi_y);
        l.off_x = mm_to_px(g.margin_x_mm, g.dpi_x);
        l.off_y = mm_to_px(g.margin_y_mm, g.dpi_y);
    }
    return l;
}

PhotoPlacement place_photo(const SheetLayout& l, bool borderless, std::uint32_t pw, std::uint32_t ph) {
    PhotoPlacement p;
    const double aw = static_cast<double>(l.area_w);
    const double ah = static_cast<double>(l.area_h);
    // fit is the scale that shows the whole photo, and fill is the scale that covers the area;
    // fill_trim is the share of the photo that filling would cut. For an area of 1200×1800 and a
    // photo of 4000×5800, sx = 0.3 and sy ≈ 0.310, so the trim is about 0.033.
    const double sx = aw / pw;
    const double sy = ah / ph;
    const double fit = std::min(sx, sy);
    const double fill = std::max(sx, sy);
    p.fill_trim = 1.0 - fit / fill;
    // NaN compares false: such a photo is fitted.
    p.filled = borderless && p.fill_trim <= 0.06;
    p.scale = p.filled ? fill : fit;
    p.w = p.scale * pw;
    p.h = p.scale * ph;
    // When the photo is filled, one of these offsets is negative, centring the overhang; draw_over
    // clips it.
    const double cx = (aw - p.w) * 0.5;
    const double cy = (ah - p.h) * 0.5;
    p.x = static_cast<double>(l.off_x) + cx;
    p.y = static_cast<double>(l.off_y) + cy;
    // The drawn size is rounded from the unrounded w and h, not derived from the rounded offsets.
    p.draw_w = clamp_side(p.w);
    p.draw_h = clamp_side(p.h);
    // left and top may be negative when the photo is filled.
    p.left = round_to_i64(cx) + l.off_x;
    p.top = round_to_i64(cy) + l.off_y;
    return p;
}

image::Image white_canvas(std::uint32_t width, std::uint32_t height) {
    image::Image c;
    c.width = width;
    c.height = height;
    c.format = image::PixelFormat::Rgb8;
    // Three bytes per pixel, all set to 255, makes the canvas white; the canvas is always Rgb8,
    // which draw_over expects.
    c.pixels.assign(static_cast<std::size_t>(width) * height * 3, 255);
    c.source = {width, height};
    return c;
}

// Clips the photo to the canvas: x0..x1 and y0..y1 are canvas coordinates, and the source pixel is
// taken at (x − left, y − top).
void draw_over(image::Image& canvas, const image::Image& photo, std::int64_t left, std::int64_t top) {
    const std::int64_t cw = canvas.width, ch = canvas.height;
    const std::int64_t x0 = std::max<std::int64_t>(left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(top, 0);
    const std::int64_t x1 = std::min<std::int64_t>(left + photo.width, cw);
    const std::int64_t y1 = std::min<std::int64_t>(top + photo.height, ch);
    if (x0 >= x1 || y0 >= y1) return;
    const int pc = photo.channels();
    const std::size_t n = static_cast<std::size_t>(x1 - x0);
    for (std::int64_t y = y0; y < y1; ++y) {
        std::uint8_t* d = canvas.row(static_cast<std::uint32_t>(y)) + static_cast<std::size_t>(x0) * 3;
        const std::uint8_t* s =
            photo.row(static_cast<std::uint32_t>(y - top)) + static_cast<std::size_t>(x0 - left) * pc;
        switch (photo.format) {
            case image::PixelFormat::Rgb8: std::memcpy(d, s, n * 3); break;
            case image::PixelFormat::Gray8:
                for (std::size_t i = 0; i < n; ++i, d += 3) d[0] = d[1] = d[2] = s[i];
                break;
            case image::PixelFormat::Rgba8:
            case image::PixelFormat::GrayAlpha8:
                for (std::size_t i = 0; i < n; ++i, d += 3, s += pc) {
                    const unsigned a = s[pc - 1];
                    // Fully transparent pixels leave the canvas untouched. For partial alpha, a =
                    // 128 with black over white gives (0 + 255 × 127) / 255 = 127.
                    if (a == 0) continue;
                    // For GrayAlpha8 (pc == 2), the gray value is used for all three channels.
                    const std::uint8_t rgb[3] = {s[0], pc == 4 ? s[1] : s[0], pc == 4 ? s[2] : s[0]};
                    if (a == 255) {
                        d[0] = rgb[0], d[1] = rgb[1], d[2] = rgb[2];
                        continue;
                    }
                    // Over an opaque canvas the result stays opaque and each
                    // channel is photo × a + canvas × (1 − a); integer
                    // arithmetic makes the cut exact.
                    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((rgb[c] * a + d[c] * (255 - a)) / 255);
                }
                break;
        }
    }
}

std::expected<RenderedSheet, PrintError> render_photo_sheet(const Geometry& g, const std::string& photo_path,
                                                            MemoryBudget* budget) {
    const SheetLayout layout = sheet_layout(g);
    // The canvas size is checked before the photo file is even opened.
    auto size = canvas_size(layout);
    if (!size) return std::unexpected(size.error());

    auto decode_failed = [](const std::string& why) {
        return std::unexpected(PrintError::make(kDecodeFailed, kDecodePrefix + why));
    };
    // Declared before the reader and the photo, so given back after both are
    // gone, on every way out.
    MemoryBudget::Reservation memory;
    image::Image photo;
    PhotoPlacement place;
    {
        auto format = image::format_from_extension(std::filesystem::path(photo_path).extension().string());
        auto opened = open_regular_file(photo_path);
        if (!opened) return decode_failed(opened.error().text());
        // The file size is kept for decode_memory after the file is handed to the reader.
        const std::uint64_t file_bytes = opened->size;
        auto reader = image::ImageReader::from_file(std::move(*opened));
        // The format is checked only after the file opened, so an unreadable file is reported
        // before an unknown extension.
        if (!format) return decode_failed("the image format could not be determined");
        reader.set_format(*format);
        auto full = reader.dimensions();
        if (!full) return decode_failed(full.error());
        // Zero-sized images are refused here because place_photo divides by the photo's width and
        // height.
        if (full->width == 0 || full->height == 0) return decode_failed("the image has no pixels");

        place = place_photo(layout, g.borderless, full->width, full->height);

        // Reserves what a decode with `opts` takes, before the rest of the
        // file is read; the wait holds no lock.
        auto reserve = [&](const image::DecodeOptions& opts) -> std::expected<void, std::string> {
            // With no budget, no reservation is made and the decode goes ahead at once.
            if (!budget) return {};
            auto cost = reader.decode_cost(opts);
            if (!cost) return std::unexpected(cost.error());
            memory = budget->reserve(decode_memory(file_bytes, cost->total(), cost->pixels));
            return {};
        };

        // A JPEG may be decoded at a reduced DCT scale (1/2, 1/4, 1/8) that still
        // covers the drawn size; the Lanczos resize then works from fewer pixels.
        // The decoder takes the smallest scale that is at least twice the size
        // asked for (or exactly it), so half the drawn size is asked for; the rare
        // exact answer below the drawn size is decoded again at full size.
        const bool reduce = place.draw_w < full->width && place.draw_h < full->height;
        image::DecodeOptions opts;
        // Half the drawn size is asked for, rounded up; a drawn width of 1201 asks for 601.
        if (reduce) opts.at_least = image::Size{(place.draw_w + 1) / 2, (place.draw_h + 1) / 2};
        if (auto r = reserve(opts); !r) return decode_failed(r.error());
        auto decoded = reader.decode(opts);
        if (decoded && reduce && (decoded->width < place.draw_w || decoded->height < place.draw_h)) {
            // The full-size decode takes more: the smaller one is given back
            // first, so a photo above the whole budget still runs alone.
            decoded = std::unexpected(std::string());
            memory.release();
            if (auto r = reserve({}); !r) return decode_failed(r.error());
            decoded = reader.decode();
        }
        if (!decoded) return decode_failed(decoded.error());
        photo = std::move(*decoded);
    }  // the file's bytes are freed
    // GrayAlpha is widened to Rgba8 before the resize.
    if (photo.format == image::PixelFormat::GrayAlpha8) photo = image::convert(std::move(photo), image::PixelFormat::Rgba8);
    photo = image::resize_lanczos3(photo, image::Size{place.draw_w, place.draw_h}, render_threads());
    // The decoded photo is gone: the next decode may start.
    memory.release();

    // The canvas is made only after the decode reservation has been released.
    image::Image canvas = white_canvas(size->first, size->second);
    draw_over(canvas, photo, place.left, place.top);
    // The photo is freed before compression, so only the canvas and its compressed copy are held
    // at the same time.
    photo = {};

    auto sheet = wrap_in_pdf(canvas, g);
    if (!sheet) return sheet;
    PrintReport r;
    r.pages = 1;
    r.page_w_pt = sheet->page_w_pt;
    r.page_h_pt = sheet->page_h_pt;
    r.raster_w_px = canvas.width;
    r.raster_h_px = canvas.height;
    // Only the horizontal resolution is reported.
    r.raster_dpi = g.dpi_x;
    // The photo rectangle is unrounded and in canvas pixels; when the photo is filled, it extends
    // past the printable area.
    r.photo_rect_px = {place.x, place.y, place.w, place.h};
    r.scale = place.scale;
    r.filled = place.filled;
    r.fill_trim = place.fill_trim;
    sheet->report = std::move(r);
    return sheet;
}

image::Image calibration_canvas(const Geometry& g) {
    const SheetLayout layout = sheet_layout(g);
    // Here the size is clamped rather than refused; render_calibration_sheet checks canvas_size
    // before calling this.
    const auto W = static_cast<std::uint32_t>(std::min<std::int64_t>(layout.canvas_w, 0xFFFFFFFF));
    const auto H = static_cast<std::uint32_t>(std::min<std::int64_t>(layout.canvas_h, 0xFFFFFFFF));
    image::Image c = white_canvas(W, H);
    auto black = [&](std::int64_t x, std::int64_t y) {
        // Pixels outside the canvas are skipped, so the bar and ticks can never write out of
        // bounds.
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        std::uint8_t* p = c.row(static_cast<std::uint32_t>(y)) + static_cast<std::size_t>(x) * 3;
        p[0] = p[1] = p[2] = 0;
    };
    const std::int64_t l100x = mm_to_px(100, g.dpi_x), l95x = mm_to_px(95, g.dpi_x);
    const std::int64_t l100y = mm_to_px(100, g.dpi_y);
    const std::int64_t tx = mm_to_px(5, g.dpi_x), ty = mm_to_px(5, g.dpi_y);
    const std::int64_t w = W, h = H;
    // A 4 px horizontal bar of up to 100 mm is centred vertically, leaving 40 px of margin, and is
    // used when at least 95 mm fit. At 300 dpi on a 1200 px wide sheet: l100x = 1181 and l95x =
    // 1122, so lh = min(1181, 1160) = 1160 and x0 = 20. Ticks 5 mm long drop from both ends.
    const std::int64_t lh = std::min<std::int64_t>(l100x, w < 40 ? 0 : w - 40);
    if (lh >= l95x) {
        const std::int64_t x0 = (w - lh) / 2;
        for (std::int64_t x = x0; x < x0 + lh; ++x)
            for (std::int64_t k = 0; k < 4; ++k) black(x, std::min(h / 2 + k, h - 1));
        for (std::int64_t k = 0; k < ty; ++k) {
            black(x0, std::min(h / 2 + k, h - 1));
            black(x0 + lh - 1, std::min(h / 2 + k, h - 1));
        }
    } else {
        // A bar without length draws nothing, ticks included.
        const std::int64_t lv = std::min<std::int64_t>(l100y, h < 40 ? 0 : h - 40);
        if (lv <= 0) return c;
        const std::int64_t y0 = (h - lv) / 2;
        for (std::int64_t y = y0; y < y0 + lv; ++y)
            for (std::int64_t k = 0; k < 4; ++k) black(std::min(w / 2 + k, w - 1), y);
        for (std::int64_t k = 0; k < tx; ++k) {
            black(std::min(w / 2 + k, w - 1), y0);
            black(std::min(w / 2 + k, w - 1), y0 + lv - 1);
        }
    }
    return c;
}

std::expected<RenderedSheet, PrintError> render_calibration_sheet(const Geometry& g) {
    // Checking the canvas size first keeps the calibration canvas within the same drawing limit as
    // a photo sheet.
    auto size = canvas_size(sheet_layout(g));
    if (!size) return std::unexpected(size.error());
    return wrap_in_pdf(calibration_canvas(g), g);
}

// Renders the job's file with the binding's geometry, charging the decode to this renderer's
// budget.
std::expected<RenderedSheet, PrintError> PdfSheetRenderer::render_job(const RoleBinding& binding, const Job& job) {
    return render_photo_sheet(binding.geometry, job.file_path, budget_);
}

std::expected<RenderedSheet, PrintError> PdfSheetRenderer::render_calibration(const RoleBinding& binding) {
    return render_calibration_sheet(binding.geometry);
}

}  // namespace kestrova
