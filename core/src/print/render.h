#pragma once
// Drawing a job's photo onto the role's sheet.
//
// The sheet is a raster of exactly the paper's size at the driver's
// resolution, white before anything is drawn. The photo is laid in the photo
// area (the whole sheet when the driver prints borderless, else the printable
// area inside the margins), centred, either fitted whole or, on a borderless
// sheet whose shape is within 6 % of the photo's, scaled to cover the area
// (the excess cut equally on both sides of one axis). The finished raster is
// wrapped in a one-page PDF of the paper's size, handed to the backend in
// memory (nothing is written to disk), and described by a `PrintReport`.
//
// Only the photo's pixels and the sheet geometry count: the bleed and offsets
// a tablet chose are already in the pixels, and no orientation tag is applied.

#include <cstdint>
#include <expected>
#include <string>

#include "base/memory_budget.h"
#include "image/image.h"
#include "print/print_backend.h"

namespace kestrova {

// A length in whole pixels at a resolution: mm / 25.4 × dpi rounded half away
// from zero, NaN as 0, beyond the integer range the largest value, and never
// below 1 (so a margin of 0 mm is still 1 pixel).
std::int64_t mm_to_px(double mm, double dpi);

// Where the photo goes on the raster, from the geometry alone.
struct SheetLayout {
    std::int64_t canvas_w = 0;  // W
    std::int64_t canvas_h = 0;  // H
    std::int64_t area_w = 0;
    std::int64_t area_h = 0;
    std::int64_t off_x = 0;  // the photo area's top-left corner on the canvas
    std::int64_t off_y = 0;
    bool operator==(const SheetLayout&) const = default;
};
SheetLayout sheet_layout(const Geometry& g);

// How a photo of pw × ph pixels is laid in the area.
struct PhotoPlacement {
    double scale = 0;
    double fill_trim = 0;  // 1 − fit / fill: the share a fill would cut away
    bool filled = false;
    double x = 0, y = 0, w = 0, h = 0;  // the photo's rectangle on the canvas, unrounded
    std::uint32_t draw_w = 1;           // the resized photo's size
    std::uint32_t draw_h = 1;
    std::int64_t left = 0;  // where its top-left pixel lands on the canvas
    std::int64_t top = 0;
};
PhotoPlacement place_photo(const SheetLayout& layout, bool borderless, std::uint32_t pw, std::uint32_t ph);

// The largest raster the renderer draws: 512 MiB of RGB pixels.
inline constexpr std::uint64_t kMaxSheetBytes = 536870912;

// A white canvas. It is kept as 8-bit RGB: it starts opaque and every
// photo pixel is composited over it, so its alpha stays 255 throughout.
image::Image white_canvas(std::uint32_t width, std::uint32_t height);

// Composites `photo` (any pixel format) over the canvas with its top-left
// pixel at (left, top), clipping what falls outside. Alpha 255 replaces the
// canvas pixel, alpha 0 leaves it, anything between blends with it
// (the colour cut to an integer).
void draw_over(image::Image& canvas, const image::Image& photo, std::int64_t left, std::int64_t top);

// The sheet of a job: the photo file (its format named by its extension)
// drawn on the geometry's raster, as a one-page PDF with its report
// (`ppdPaper`, `ppdMatchedBy` and `driverBorderlessScale` are the backend's).
// DECODE_FAILED "File final tidak dapat dirender: {}" when the file cannot be
// opened or decoded; RENDER_FAILED when the raster cannot be made.
//
// When a budget is given, the decode's memory (decode_memory: the file, the
// decode at the scale it is made at, one more picture of that size) is
// reserved from it before the file is read, waiting while it is spent, and
// given back once the decoded photo is resized, or on any failure before. A
// photo whose decode needs more than the whole budget waits until nothing
// else is reserved and is drawn alone.
std::expected<RenderedSheet, PrintError> render_photo_sheet(const Geometry& geometry, const std::string& photo_path,
                                                            MemoryBudget* budget = nullptr);

// The calibration sheet: a black bar exactly 100 mm long (4 px thick, with a
// 5 mm tick at each end), horizontal when the sheet is wide enough for at
// least 95 mm of it, else vertical.
std::expected<RenderedSheet, PrintError> render_calibration_sheet(const Geometry& geometry);
// The calibration raster alone.
image::Image calibration_canvas(const Geometry& geometry);

// The renderer the backend uses for every sheet. A job's decode reserves its
// memory from `budget` when one is given (the application's decode budget,
// shared with upload checks and previews); the budget outlives the renderer.
class PdfSheetRenderer final : public SheetRenderer {
public:
    explicit PdfSheetRenderer(MemoryBudget* budget = nullptr) : budget_(budget) {}
    std::expected<RenderedSheet, PrintError> render_job(const RoleBinding& binding, const Job& job) override;
    std::expected<RenderedSheet, PrintError> render_calibration(const RoleBinding& binding) override;

private:
    MemoryBudget* budget_;
};

}  // namespace kestrova
