/*
 * Turns a PrintSettings into its versioned JSON record, reads such a record back, and summarizes
 * it in millimetres. archive_print_settings writes the members in a fixed order.
 * unarchive_print_settings first checks that the root is an object carrying the expected format
 * string and integer version, then gives each member to a small reader that writes straight into a
 * local PrintSettings. summarize_print_settings archives the settings again for `settings` and
 * converts the lengths to millimetres, and is_borderless judges only that summary.
 */
#include "print/print_settings.h"

#include <algorithm>
#include <cmath>

#include "json/json.h"

namespace kestrova {

namespace {

constexpr const char* kUnreadable = "Setelan printer tersimpan tidak terbaca: ";
constexpr const char* kEmpty = "Setelan printer tersimpan kosong";
constexpr const char* kForeign = "Setelan printer tersimpan bukan setelan cetak";

// A NaN or infinite length becomes 0 before conversion, so a summary never carries a non-finite
// millimetre value; a NaN paper width, for example, is reported as 0 mm.
double finite_or_zero(double d) { return std::isfinite(d) ? d : 0.0; }

}  // namespace

std::string archive_print_settings(const PrintSettings& s) {
    std::string out;
    json::Writer w(out, json::JsonForm::Stored);
    w.begin_object();
    // These two members are what the reader checks before anything else: a change to either
    // constant makes every stored record read as foreign.
    w.member("format", kPrintSettingsFormat);
    w.member("version", kPrintSettingsVersion);
    w.member("queue", s.queue);
    w.member("printerName", s.printer_name);
    w.member("paperName", s.paper_name);
    w.member("paperLabel", s.paper_label);
    w.key("paperWPt").measurement(s.paper_w_pt);
    w.key("paperHPt").measurement(s.paper_h_pt);
    w.key("imageableXPt").measurement(s.imageable_x_pt);
    w.key("imageableYPt").measurement(s.imageable_y_pt);
    w.key("imageableWPt").measurement(s.imageable_w_pt);
    w.key("imageableHPt").measurement(s.imageable_h_pt);
    // The orientation is stored as a word, not a bool; the reader maps it through kOrientations,
    // where index 1 is landscape.
    w.member("orientation", s.landscape ? "landscape" : "portrait");
    w.member("scalePercent", s.scale_percent);
    w.member("copies", s.copies);
    w.end_object();
    return out;
}

std::expected<PrintSettings, std::string> unarchive_print_settings(std::string_view bytes) {
    auto root = json::parse(bytes);
    // Bytes that do not parse are reported with the parser's own text after the unreadable prefix.
    if (!root) return std::unexpected(kUnreadable + root.error().text());
    // JSON null is told apart from other non-object roots so that the health text says the
    // settings are empty rather than foreign.
    if (root->is_null()) return std::unexpected(kEmpty);
    // Another program's bytes, or a record of a later version, are not ours to read.
    if (root->type != json::Value::Type::Object) return std::unexpected(kForeign);
    const json::Value* format = root->find("format");
    const json::Value* version = root->find("version");
    // The format must be a JSON string and must match exactly; a missing member or one of another
    // type counts as foreign, not as unreadable.
    if (!format || format->type != json::Value::Type::String || format->string != kPrintSettingsFormat)
        return std::unexpected(kForeign);
    // The version must be parsed as an Int and equal kPrintSettingsVersion; a later version is
    // refused the same way as another program's record.
    if (!version || version->type != json::Value::Type::Int || version->int_value != kPrintSettingsVersion)
        return std::unexpected(kForeign);

    // Position matters here: get_variant yields an index, and index 1 is read as landscape.
    static constexpr std::string_view kOrientations[] = {"portrait", "landscape"};
    PrintSettings s;
    // text, number and integer are factories: each binds a reference to one member of `s` and
    // returns a reader that converts the value and stores it there, or passes on the conversion
    // error, which then surfaces through the unreadable text below.
    auto text = [](std::string& dst) {
        return [&dst](const json::Value& v) -> json::Result<void> {
            auto r = json::get_string(v);
            if (!r) return std::unexpected(r.error());
            dst = std::move(*r);
            return {};
        };
    };
    auto number = [](double& dst) {
        return [&dst](const json::Value& v) -> json::Result<void> {
            auto r = json::get_f64(v);
            if (!r) return std::unexpected(r.error());
            dst = *r;
            return {};
        };
    };
    auto integer = [](std::int32_t& dst) {
        return [&dst](const json::Value& v) -> json::Result<void> {
            auto r = json::get_i32(v);
            if (!r) return std::unexpected(r.error());
            dst = *r;
            return {};
        };
    };
    // Format and version were checked above, so their readers do nothing.
    auto skip = [](const json::Value&) -> json::Result<void> { return {}; };
    auto orientation = [&s](const json::Value& v) -> json::Result<void> {
        auto r = json::get_variant(v, kOrientations);
        if (!r) return std::unexpected(r.error());
        s.landscape = *r == 1;
        return {};
    };
    auto read = json::read_fields(*root, "struct PrintSettings",
                                  {
                                      {"format", true, skip},
                                      {"version", true, skip},
                                      {"queue", true, text(s.queue)},
                                      {"printerName", true, text(s.printer_name)},
                                      {"paperName", true, text(s.paper_name)},
                                      {"paperLabel", true, text(s.paper_label)},
                                      {"paperWPt", true, number(s.paper_w_pt)},
                                      {"paperHPt", true, number(s.paper_h_pt)},
                                      {"imageableXPt", true, number(s.imageable_x_pt)},
                                      {"imageableYPt", true, number(s.imageable_y_pt)},
                                      {"imageableWPt", true, number(s.imageable_w_pt)},
                                      {"imageableHPt", true, number(s.imageable_h_pt)},
                                      {"orientation", true, orientation},
                                      {"scalePercent", true, integer(s.scale_percent)},
                                      {"copies", true, integer(s.copies)},
                                  });
    if (!read) return std::unexpected(kUnreadable + read.error().text());
    // A stored copies value of 0 or below is read as 1; scale_percent is kept as stored.
    s.copies = std::max(s.copies, 1);
    return s;
}

PrintInfoSummary summarize_print_settings(const PrintSettings& s) {
    PrintInfoSummary out;
    out.printer_name = s.printer_name;
    out.paper_name = s.paper_name;
    out.localized_paper_name = s.paper_label;
    // `settings` is archived again from `s`, so it holds the writer's form of the record rather
    // than whatever bytes were read.
    out.settings = archive_print_settings(s);
    out.paper_w_mm = pt_to_mm(finite_or_zero(s.paper_w_pt));
    out.paper_h_mm = pt_to_mm(finite_or_zero(s.paper_h_pt));
    out.imageable_x_mm = pt_to_mm(finite_or_zero(s.imageable_x_pt));
    out.imageable_y_mm = pt_to_mm(finite_or_zero(s.imageable_y_pt));
    out.imageable_w_mm = pt_to_mm(finite_or_zero(s.imageable_w_pt));
    out.imageable_h_mm = pt_to_mm(finite_or_zero(s.imageable_h_pt));
    out.scale_percent = s.scale_percent;
    // The same floor as when reading, because a summary may be made from settings that were never
    // archived.
    out.copies = std::max(s.copies, 1);
    out.landscape = s.landscape;
    return out;
}

bool is_borderless(const PrintInfoSummary& s) {
    return s.imageable_x_mm <= 0.1 && s.imageable_y_mm <= 0.1 && s.paper_w_mm - 0.1 <= s.imageable_w_mm &&
           s.paper_h_mm - 0.1 <= s.imageable_h_mm;
}

}  // namespace kestrova
