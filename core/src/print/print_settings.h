#pragma once
// The saved print settings of a role.
//
// When the operator binds a printer to a role, the print panel's choice is
// kept as a small versioned JSON record: the queue, the paper (its PPD
// keyword, its label and its size), the imageable area, the orientation, the
// scaling and the copies. Those bytes are the binding's `settings` (the
// `settings` column of the `roles` row); `settingsBytes` is their length.
//
//   {"format":"kestrova.print-settings","version":1,"queue":"Photo",
//    "printerName":"Photo Printer","paperName":"w288h432","paperLabel":"4x6 in",
//    "paperWPt":288.0,"paperHPt":432.0,"imageableXPt":8.5,"imageableYPt":8.5,
//    "imageableWPt":271.0,"imageableHPt":415.0,"orientation":"portrait",
//    "scalePercent":100,"copies":1}
//
// Lengths are in points (1/72 in). The paper size is the sheet as it lies for
// printing: a landscape choice has its width and height swapped. The
// imageable area's origin is its top-left corner measured from the top-left
// corner of the sheet (not from the bottom as in a PPD).
//
// Bytes that are not such a record (unreadable, another format or a later
// version) are refused with a text; the caller marks the binding's settings
// stale, which stops printing on that role until the operator binds it again.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova {

inline constexpr std::string_view kPrintSettingsFormat = "kestrova.print-settings";
inline constexpr std::int64_t kPrintSettingsVersion = 1;

struct PrintSettings {
    std::string queue;         // the CUPS queue
    std::string printer_name;  // the printer's name as the panel showed it
    std::string paper_name;    // the PPD keyword of the paper, or empty
    std::string paper_label;   // the paper's human name, or empty
    double paper_w_pt = 0;
    double paper_h_pt = 0;
    double imageable_x_pt = 0;  // from the left edge
    double imageable_y_pt = 0;  // from the top edge
    double imageable_w_pt = 0;
    double imageable_h_pt = 0;
    bool landscape = false;
    std::int32_t scale_percent = 100;
    std::int32_t copies = 1;
    bool operator==(const PrintSettings&) const = default;
};

// What the binding is built from: the settings in millimetres (points / 72 × 25.4).
struct PrintInfoSummary {
    std::string printer_name;
    std::string paper_name;
    std::string localized_paper_name;
    std::string settings;  // the archived record
    double paper_w_mm = 0;
    double paper_h_mm = 0;
    double imageable_x_mm = 0;
    double imageable_y_mm = 0;  // from the top of the sheet
    double imageable_w_mm = 0;
    double imageable_h_mm = 0;
    std::int32_t scale_percent = 100;
    std::int32_t copies = 1;
    bool landscape = false;
    bool operator==(const PrintInfoSummary&) const = default;
};

inline double pt_to_mm(double pt) { return pt / 72.0 * 25.4; }
inline double mm_to_pt(double mm) { return mm / 25.4 * 72.0; }

// The record's bytes (non-finite lengths are stored as 0.0).
std::string archive_print_settings(const PrintSettings& s);

// Reads saved settings. Failures, as shown in the binding's health:
//   "Setelan printer tersimpan tidak terbaca: {}"   not JSON, or a member of the wrong form
//   "Setelan printer tersimpan kosong"              JSON null
//   "Setelan printer tersimpan bukan setelan cetak" another format or version
std::expected<PrintSettings, std::string> unarchive_print_settings(std::string_view bytes);

// The summary of a record, with `settings` = its archived bytes.
PrintInfoSummary summarize_print_settings(const PrintSettings& s);

// Whether the imageable area covers the paper to within 0.1 mm.
bool is_borderless(const PrintInfoSummary& s);

}  // namespace kestrova
