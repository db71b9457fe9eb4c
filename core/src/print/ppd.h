#pragma once
// A queue's PPD: its papers, its default paper and its model name, and the
// matching of saved print settings against those papers.
//
// The PPD is fetched from the scheduler (the spool folder's copy is not
// readable by a desktop user); CUPS_SERVER decides which scheduler.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/print_error.h"
#include "print/print_settings.h"

namespace kestrova {

struct PpdPaper {
    std::string name;         // the keyword ("w288h432")
    std::string translation;  // the human text ("4x6 in"); the keyword when the PPD gives none
    double width_pt = 0;
    double height_pt = 0;
    // *ImageableArea in points: lower-left x, lower-left y, upper-right x, upper-right y.
    std::array<double, 4> imageable_area{};
    // cupsBorderlessScalingFactor of the paper's *PageSize code.
    std::optional<double> borderless_scale;
    bool operator==(const PpdPaper&) const = default;
};

struct PpdInfo {
    std::vector<PpdPaper> papers;  // in *PaperDimension order; papers without *ImageableArea left out
    std::optional<std::string> default_page_size;
    std::optional<std::string> nick_name;
    bool operator==(const PpdInfo&) const = default;
};

// How the saved paper was found among the PPD's papers.
struct PaperMatch {
    std::string ppd_paper;   // the matched paper's keyword
    std::string matched_by;  // "name" or "dimensions"
    std::optional<double> driver_borderless_scale;  // kept only for borderless settings
    bool operator==(const PaperMatch&) const = default;
};

// Reads the text of a PPD.
PpdInfo parse_ppd(std::string_view text);

// Fetches a queue's PPD from the scheduler and reads it. Any failure (queue
// without PPD, scheduler not answering, not UTF-8, a refused queue name):
// NO_PPD "PPD untuk {} tidak terbaca: {}. Antrian driverless belum didukung.".
std::expected<PpdInfo, PrintError> read_ppd(const std::string& queue);

// The NO_PPD error for a queue and a read error text.
PrintError no_ppd_error(std::string_view queue, std::string_view why);

// The saved paper among the PPD's papers: first by name (the keyword, then
// the translation, against the paper name, then the label), else by size and
// imageable area with a penalty for the wrong kind of border.
std::optional<PaperMatch> match_paper(const PpdInfo& ppd, const PrintInfoSummary& summary);

// The paper of a PPD by keyword, or none.
const PpdPaper* find_paper(const PpdInfo& ppd, std::string_view name);

// The summary with the paper size and imageable area of a PPD paper, turned
// for a landscape sheet. The print dialog may hand back its own standard size
// for a PPD paper whose keyword is a standard name (the PPD's "Postcard",
// 299.52 x 449.28 pt, comes back as the 283.46 x 419.53 pt hagaki): once the
// chosen paper is matched to a PPD paper, the sheet is drawn at the size the
// driver really feeds, or the driver centres a smaller page with white around it.
// A landscape sheet lies turned a quarter: the portrait's bottom margin is on
// its left, the portrait's left margin at its top.
PrintInfoSummary on_ppd_paper(PrintInfoSummary summary, const PpdPaper& paper);

// Print settings for a PPD paper (portrait, 100 %, one copy), with the
// imageable area turned to be measured from the top of the sheet.
PrintSettings settings_for_paper(const std::string& queue, const std::string& printer_name, const PpdPaper& paper);

}  // namespace kestrova
