/*
 * Turns a queue's PPD into its papers and matches saved print settings against them. read_ppd
 * fetches the PPD from the scheduler over a CupsConnection, one fetch at a time process-wide, then
 * reads and removes the temporary file the library wrote and hands the text to parse_ppd.
 * parse_ppd collects *PaperDimension, *ImageableArea and the *PageSize scaling factors into
 * separate lists in one pass and then joins them by keyword. match_paper, on_ppd_paper and
 * settings_for_paper use those papers, turning the PPD's bottom-left point boxes into margins
 * measured from the top of the sheet.
 */
#include "print/ppd.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <cmath>
#include <compare>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "base/files.h"
#include "print/cups_connection.h"
#include "print/cups_tools.h"

namespace kestrova {

namespace {

// One main keyword's option split at "/": for "w288h432/4x6 in: \"288 432\"" name is "w288h432",
// translation "4x6 in", value "288 432".
struct Split {
    std::string name;
    std::string translation;
    std::string value;
};

// "<option>: <value>" of a main keyword's rest; none without ":".
std::optional<Split> split_rest(std::string_view rest) {
    // The first colon ends the option part; quotes are stripped from the value's ends only, so
    // inner quotes stay.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto option = trim(rest.substr(0, colon));
    auto value = trim(rest.substr(colon + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    Split s;
    if (auto slash = option.find('/'); slash != std::string_view::npos) {
        s.name = std::string(trim(option.substr(0, slash)));
        s.translation = std::string(trim(option.substr(slash + 1)));
    } else {
        s.name = std::string(option);
        s.translation = std::string(option);
    }
    s.value = std::string(value);
    return s;
}

// The whole word must be read and finite: "" gives none (end stays at the start), "12pt" none (end
// not at '\0'), "0x10" none (the letter check), "1e3" gives 1000.
std::optional<double> read_number(std::string_view word) {
    std::string w(word);
    char* end = nullptr;
    double d = std::strtod(w.c_str(), &end);
    if (end == w.c_str() || *end != '\0' || !std::isfinite(d)) return std::nullopt;
    // strtod also reads hex, inf and nan: only plain decimals count.
    for (char c : w)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    return d;
}

// Words that are not numbers are skipped, not fatal: "288 432" gives {288, 432}.
std::vector<double> numbers(std::string_view value) {
    std::vector<double> out;
    for (auto w : split_words(value))
        if (auto d = read_number(w)) out.push_back(*d);
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The three kinds of lines are gathered apart so their order in the PPD does not matter; they are
// paired by keyword only after the whole text is read.
PpdInfo parse_ppd(std::string_view text) {
    struct Dimension {
        std::string name, translation;
        double w, h;
    };
    struct Area {
        std::string name;
        std::array<double, 4> box;
    };
    std::vector<Dimension> dims;
    std::vector<Area> areas;
    std::vector<std::pair<std::string, double>> factors;
    PpdInfo info;

    for (auto raw : split_lines(text)) {
        auto line = trim(raw);
        // The prefix includes the trailing blank, so the substr(16) starts right after it; a
        // keyword followed by a tab is not recognised.
        if (starts_with(line, "*PaperDimension ")) {
            auto s = split_rest(line.substr(16));
            if (!s) continue;
            auto n = numbers(s->value);
            // Numbers past the first two are ignored; a line with fewer than two numbers adds no
            // dimension.
            if (n.size() >= 2) dims.push_back({s->name, s->translation, n[0], n[1]});
        } else if (starts_with(line, "*ImageableArea ")) {
            auto s = split_rest(line.substr(15));
            if (!s) continue;
            auto n = numbers(s->value);
            if (n.size() >= 4) areas.push_back({s->name, {n[0], n[1], n[2], n[3]}});
        } else if (starts_with(line, "*PageSize ")) {
            auto s = split_rest(line.substr(10));
            if (!s) continue;
            // The text is read line by line, so only a factor on the *PageSize line itself is
            // seen. From "... /cupsBorderlessScalingFactor 1.05 def" the blanks are skipped and
            // "1.05" taken; zero or an unreadable number adds nothing.
            static constexpr std::string_view kFactor = "cupsBorderlessScalingFactor";
            auto at = s->value.find(kFactor);
            if (at == std::string::npos) continue;
            std::string_view after = std::string_view(s->value).substr(at + kFactor.size());
            while (!after.empty() && (after.front() == ' ' || after.front() == '\t' || after.front() == '\n' ||
                                      after.front() == '\r'))
                after.remove_prefix(1);
            std::size_t len = 0;
            while (len < after.size() && (std::isdigit(static_cast<unsigned char>(after[len])) || after[len] == '.'))
                ++len;
            if (auto d = read_number(after.substr(0, len)); d && *d > 0) factors.emplace_back(s->name, *d);
        } else if (starts_with(line, "*DefaultPageSize:")) {
            // A later *DefaultPageSize or *NickName line overwrites an earlier one, so the last
            // one wins.
            info.default_page_size = std::string(trim(line.substr(17)));
        } else if (starts_with(line, "*NickName:")) {
            auto v = trim(line.substr(10));
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            info.nick_name = std::string(v);
        }
    }

    // Papers keep the *PaperDimension order; the first *ImageableArea and the first factor of the
    // same keyword are used, and a repeated *PaperDimension gives a repeated paper.
    for (auto& d : dims) {
        const Area* area = nullptr;
        for (auto& a : areas)
            if (a.name == d.name) {
                area = &a;
                break;
            }
        if (!area) continue;  // a paper the driver cannot tell us where to print on
        PpdPaper p{d.name, d.translation, d.w, d.h, area->box, std::nullopt};
        for (auto& [name, factor] : factors)
            if (name == d.name) {
                p.borderless_scale = factor;
                break;
            }
        info.papers.push_back(std::move(p));
    }
    return info;
}

PrintError no_ppd_error(std::string_view queue, std::string_view why) {
    return PrintError::make(kNoPpd,
                            fmt::format("PPD untuk {} tidak terbaca: {}. Antrian driverless belum didukung.", queue, why));
}

std::expected<PpdInfo, PrintError> read_ppd(const std::string& queue) {
    // A refused name never reaches libcups; its message becomes the NO_PPD reason.
    if (!valid_queue_name(queue)) return std::unexpected(no_ppd_error(queue, invalid_queue_error(queue).message));
    // A scheduler that is slow but answers is waited for; a silent one ends
    // the fetch within two answer limits, marked unanswered.
    CupsTimeouts limits = cups_timeouts();
    limits.patience = kSubmitPatience;
    auto conn = CupsConnection::open(limits);
    // Marks the error as unanswered so callers can tell a silent scheduler from a queue without a
    // PPD.
    auto unanswered = [&](std::string why) {
        PrintError e = no_ppd_error(queue, why);
        e.unanswered = true;
        return std::unexpected(std::move(e));
    };
    if (!conn) return unanswered(conn.error());

    // An empty path lets the library choose the file and write its name back; a nonzero modtime
    // could let it answer "not modified" instead of fetching.
    char path[1024] = "";
    time_t modtime = 0;  // always fetch: a cached copy is never assumed current
    // The PPD interface is marked deprecated, but the scheduler's copy is
    // the only one a desktop user may read.
    // The library looks up this machine's name with gethostbyname, whose
    // answer lives in one static buffer: two print threads fetching at once
    // would write it together, so fetches take turns.
    static std::mutex fetch_lock;
    http_status_t status;
    {
        std::lock_guard hold(fetch_lock);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        status = cupsGetPPD3(conn->http(), queue.c_str(), &modtime, path, sizeof path);
#pragma GCC diagnostic pop
    }
    if (status != HTTP_STATUS_OK) {
        // Checked before the library's error text, so a scheduler that stopped answering is
        // reported as silent rather than by a generic status.
        if (auto silent = conn->no_answer()) {
            if (path[0]) ::unlink(path);
            return unanswered(*silent);
        }
        std::string why = cupsLastErrorString() ? cupsLastErrorString() : "";
        // When the library gives no error text, the HTTP status text is the reason.
        if (why.empty()) why = httpStatus(status);
        if (path[0]) ::unlink(path);
        return std::unexpected(no_ppd_error(queue, why));
    }
    auto text = read_file(path);
    ::unlink(path);  // the library made a temporary copy (or link) for us
    if (!text) return std::unexpected(no_ppd_error(queue, text.error()));
    // A PPD that is not UTF-8 is refused whole rather than parsed in part.
    if (!is_valid_utf8(*text)) return std::unexpected(no_ppd_error(queue, "isi PPD bukan teks UTF-8"));
    return parse_ppd(*text);
}

const PpdPaper* find_paper(const PpdInfo& ppd, std::string_view name) {
    for (auto& p : ppd.papers)
        if (p.name == name) return &p;
    return nullptr;
}

std::optional<PaperMatch> match_paper(const PpdInfo& ppd, const PrintInfoSummary& summary) {
    const bool borderless = is_borderless(summary);
    auto make = [&](const PpdPaper& p, const char* by) {
        PaperMatch m{p.name, by, std::nullopt};
        if (borderless) m.driver_borderless_scale = p.borderless_scale;
        return m;
    };

    // By name: keyword, then translation, against the paper name, then the label.
    for (auto& p : ppd.papers) {
        // The first paper in PPD order matching on keyword or translation against either saved
        // name wins; an empty saved name never matches.
        for (const std::string* own : {&p.name, &p.translation}) {
            for (const std::string* saved : {&summary.paper_name, &summary.localized_paper_name}) {
                if (!saved->empty() && *own == *saved) return make(p, "name");
            }
        }
    }

    // By size and imageable area.
    const double W = summary.paper_w_mm, H = summary.paper_h_mm;
    const PpdPaper* best = nullptr;
    double best_score = 0;
    for (auto& p : ppd.papers) {
        // Landscape summaries hold the turned size, so the paper's sides swap: A4 at 595 x 842 pt
        // is about 209.9 x 297.0 mm and meets a landscape 297 x 210 mm summary after the swap.
        double a = pt_to_mm(p.width_pt), b = pt_to_mm(p.height_pt);
        if (summary.landscape) std::swap(a, b);
        // Each side must be within 1 mm, else the paper is not a candidate at all.
        if (!(std::abs(a - W) <= 1.0 && std::abs(b - H) <= 1.0)) continue;
        auto [llx, lly, urx, ury] = p.imageable_area;
        double iw_pt = std::max(urx - llx, 0.0), ih_pt = std::max(ury - lly, 0.0);
        double iw = pt_to_mm(iw_pt), ih = pt_to_mm(ih_pt);
        if (summary.landscape) std::swap(iw, ih);
        // Any edge more than 1 pt from the sheet's edge counts as a margin. The 1000 penalty falls
        // on a bordered paper for borderless settings and on a borderless paper for bordered ones,
        // so a same-size paper of the right kind outranks it.
        bool margins = llx > 1.0 || lly > 1.0 || iw_pt < p.width_pt - 1.0 || ih_pt < p.height_pt - 1.0;
        double score = std::abs(a - W) + std::abs(b - H) + std::abs(iw - summary.imageable_w_mm) +
                       std::abs(ih - summary.imageable_h_mm);
        if (margins == borderless) score += 1000;
        // Totally ordered; the earlier paper wins a tie.
        if (!best || std::strong_order(score, best_score) < 0) {
            best = &p;
            best_score = score;
        }
    }
    if (best) return make(*best, "dimensions");
    return std::nullopt;
}

// PPD boxes count y from the bottom, so the top margin is height minus ury. For a 288 x 432 pt
// paper with area 10,20,278,420: portrait left 10, top 12; landscape gives width 432, height 288,
// top 10 (the old left) and left 20 (the old bottom margin).
PrintInfoSummary on_ppd_paper(PrintInfoSummary s, const PpdPaper& paper) {
    auto [llx, lly, urx, ury] = paper.imageable_area;
    double w = paper.width_pt, h = paper.height_pt;
    double left = llx, top = h - ury;
    double iw = std::max(urx - llx, 0.0), ih = std::max(ury - lly, 0.0);
    if (s.landscape) {
        std::swap(w, h);
        std::swap(iw, ih);
        top = left;
        left = lly;
    }
    s.paper_w_mm = pt_to_mm(w);
    s.paper_h_mm = pt_to_mm(h);
    s.imageable_x_mm = pt_to_mm(left);
    s.imageable_y_mm = pt_to_mm(top);
    s.imageable_w_mm = pt_to_mm(iw);
    s.imageable_h_mm = pt_to_mm(ih);
    return s;
}

// Always a portrait sheet whatever the PPD paper's shape; the queue and printer name are taken as
// given.
PrintSettings settings_for_paper(const std::string& queue, const std::string& printer_name, const PpdPaper& paper) {
    auto [llx, lly, urx, ury] = paper.imageable_area;
    PrintSettings s;
    s.queue = queue;
    s.printer_name = printer_name;
    s.paper_name = paper.name;
    s.paper_label = paper.translation;
    s.paper_w_pt = paper.width_pt;
    s.paper_h_pt = paper.height_pt;
    s.imageable_x_pt = llx;
    // With the area 10,20,278,420 on a 432 pt tall paper this is 12 pt from the top.
    s.imageable_y_pt = paper.height_pt - ury;  // from the top edge
    s.imageable_w_pt = std::max(urx - llx, 0.0);
    s.imageable_h_pt = std::max(ury - lly, 0.0);
    s.landscape = false;
    s.scale_percent = 100;
    s.copies = 1;
    return s;
}

}  // namespace kestrova
