#include "proto/job.h"

namespace kestrova {

using json::Field;
using json::Result;
using json::Value;
using json::Writer;

namespace {

template <class T, class R>
Result<void> assign(T& out, R&& r) {
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

// A nested record that may be absent: `null` gives none.
template <class T, class F>
Result<void> assign_record(std::optional<T>& out, const Value& v, F&& read) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    return assign(out, read(v));
}

}  // namespace

// ---- enumerations -------------------------------------------------------------

std::string_view to_text(JobState s) { return kJobStateNames[static_cast<std::size_t>(s)]; }

std::expected<JobState, std::string> parse_job_state(std::string_view text) {
    auto k = json::match_variant(text, kJobStateNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<JobState>(*k);
}

bool is_terminal(JobState s) {
    switch (s) {
        case JobState::Completed:
        case JobState::Rejected:
        case JobState::Failed:
        case JobState::UnknownAfterSend:
        case JobState::Canceled: return true;
        default: return false;
    }
}

std::string_view to_text(JobTarget t) { return kJobTargetNames[static_cast<std::size_t>(t)]; }

std::expected<JobTarget, std::string> parse_job_target(std::string_view text) {
    auto k = json::match_variant(text, kJobTargetNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<JobTarget>(*k);
}

// ---- writing --------------------------------------------------------------------

void write_job_timeline(Writer& w, const JobTimeline& t) {
    w.begin_object();
    if (t.upload_ms) w.member("uploadMs", *t.upload_ms);
    if (t.verify_ms) w.member("verifyMs", *t.verify_ms);
    if (t.waited_ms) w.member("waitedMs", *t.waited_ms);
    if (t.handoff_ms) w.member("handoffMs", *t.handoff_ms);
    w.end_object();
}

void write_sender_sheet(Writer& w, const SenderSheet& s) {
    w.begin_object();
    w.member("layout", s.layout);
    w.member("bleedMm", s.bleed_mm);
    w.member("offsetXMm", s.offset_x_mm);
    w.member("offsetYMm", s.offset_y_mm);
    w.end_object();
}

void write_print_report(Writer& w, const PrintReport& r) {
    w.begin_object();
    w.member("pages", r.pages);
    w.key("pageWPt").measurement(r.page_w_pt);
    w.key("pageHPt").measurement(r.page_h_pt);
    w.member("rasterWPx", r.raster_w_px);
    w.member("rasterHPx", r.raster_h_px);
    w.member("rasterDpi", r.raster_dpi);
    w.key("photoRectPx").begin_array();
    for (double d : r.photo_rect_px) w.measurement(d);
    w.end_array();
    w.key("scale").measurement(r.scale);
    w.member("filled", r.filled);
    w.key("fillTrim").measurement(r.fill_trim);
    w.member("ppdPaper", r.ppd_paper);
    w.member("ppdMatchedBy", r.ppd_matched_by);
    w.member("driverBorderlessScale", r.driver_borderless_scale);
    w.end_object();
}

void write_job(Writer& w, const Job& j) {
    w.begin_object();
    w.member("id", j.id);
    w.member("clientJobId", j.client_job_id);
    w.member("deviceName", j.device_name);
    w.member("target", to_text(j.target));
    write_role_entry(w, j.role);
    w.member("routeNote", j.route_note);
    w.member("state", to_text(j.state));
    w.member("copies", j.copies);
    w.member("copyGroupId", j.copy_group_id);
    w.member("copyIndex", j.copy_index);
    w.member("copyTotal", j.copy_total);
    w.member("sourceW", j.source_w);
    w.member("sourceH", j.source_h);
    w.member("bytes", j.bytes);
    w.member("mime", j.mime);
    w.member("sha256", j.sha256);
    w.key("frameWMm").measurement(j.frame_w_mm);
    w.key("frameHMm").measurement(j.frame_h_mm);
    w.member("outputIntent", j.output_intent);
    w.member("eventId", j.event_id);
    w.member("eventName", j.event_name);
    w.member("reprintOf", j.reprint_of);
    w.member("spoolerTicket", j.spooler_ticket);
    w.key("printedGeometry");
    if (j.printed_geometry) {
        write_geometry(w, *j.printed_geometry);
    } else {
        w.null();
    }
    w.member("printedDeviceName", j.printed_device_name);
    w.key("warnings").begin_array();
    for (const auto& warning : j.warnings) w.value(warning);
    w.end_array();
    w.member("error", j.error);
    w.member("createdAtMs", j.created_at_ms);
    w.member("finishedAtMs", j.finished_at_ms);
    w.key("sender");
    if (j.sender) {
        write_sender_sheet(w, *j.sender);
    } else {
        w.null();
    }
    w.key("printReport");
    if (j.print_report) {
        write_print_report(w, *j.print_report);
    } else {
        w.null();
    }
    if (j.timeline) {
        w.key("timeline");
        write_job_timeline(w, *j.timeline);
    }
    w.end_object();
}

void write_job_json(const Job& j, std::string& out, json::JsonForm form) {
    Writer w(out, form);
    write_job(w, j);
}

// ---- reading --------------------------------------------------------------------

Result<JobTimeline> read_job_timeline(const Value& v) {
    JobTimeline t;
    auto r = json::read_fields(v, "struct JobTimeline",
                               {
                                   {"uploadMs", false, [&](const Value& x) { return assign(t.upload_ms, json::get_opt_i64(x)); }},
                                   {"verifyMs", false, [&](const Value& x) { return assign(t.verify_ms, json::get_opt_i64(x)); }},
                                   {"waitedMs", false, [&](const Value& x) { return assign(t.waited_ms, json::get_opt_i64(x)); }},
                                   {"handoffMs", false,
                                    [&](const Value& x) { return assign(t.handoff_ms, json::get_opt_i64(x)); }},
                               });
    if (!r) return std::unexpected(r.error());
    return t;
}

Result<SenderSheet> read_sender_sheet(const Value& v) {
    SenderSheet s;
    auto r = json::read_fields(v, "struct SenderSheet",
                               {
                                   {"layout", false, [&](const Value& x) { return assign(s.layout, json::get_opt_string(x)); }},
                                   {"bleedMm", false, [&](const Value& x) { return assign(s.bleed_mm, json::get_opt_f64(x)); }},
                                   {"offsetXMm", false,
                                    [&](const Value& x) { return assign(s.offset_x_mm, json::get_opt_f64(x)); }},
                                   {"offsetYMm", false,
                                    [&](const Value& x) { return assign(s.offset_y_mm, json::get_opt_f64(x)); }},
                               });
    if (!r) return std::unexpected(r.error());
    return s;
}

Result<PrintReport> read_print_report(const Value& v) {
    PrintReport p;
    auto r = json::read_fields(
        v, "struct PrintReport",
        {
            {"pages", true, [&](const Value& x) { return assign(p.pages, json::get_u32(x)); }},
            {"pageWPt", true, [&](const Value& x) { return assign(p.page_w_pt, json::get_f64(x)); }},
            {"pageHPt", true, [&](const Value& x) { return assign(p.page_h_pt, json::get_f64(x)); }},
            {"rasterWPx", true, [&](const Value& x) { return assign(p.raster_w_px, json::get_u32(x)); }},
            {"rasterHPx", true, [&](const Value& x) { return assign(p.raster_h_px, json::get_u32(x)); }},
            {"rasterDpi", true, [&](const Value& x) { return assign(p.raster_dpi, json::get_i32(x)); }},
            {"photoRectPx", true, [&](const Value& x) { return assign(p.photo_rect_px, json::get_f64_array<4>(x)); }},
            {"scale", true, [&](const Value& x) { return assign(p.scale, json::get_f64(x)); }},
            {"filled", true, [&](const Value& x) { return assign(p.filled, json::get_bool(x)); }},
            {"fillTrim", true, [&](const Value& x) { return assign(p.fill_trim, json::get_f64(x)); }},
            {"ppdPaper", false, [&](const Value& x) { return assign(p.ppd_paper, json::get_opt_string(x)); }},
            {"ppdMatchedBy", false, [&](const Value& x) { return assign(p.ppd_matched_by, json::get_opt_string(x)); }},
            {"driverBorderlessScale", false,
             [&](const Value& x) { return assign(p.driver_borderless_scale, json::get_opt_f64(x)); }},
        });
    if (!r) return std::unexpected(r.error());
    return p;
}

Result<Job> read_job(const Value& v) {
    Job j;
    auto r = json::read_fields(
        v, "struct Job",
        {
            {"id", true, [&](const Value& x) { return assign(j.id, json::get_string(x)); }},
            {"clientJobId", true, [&](const Value& x) { return assign(j.client_job_id, json::get_string(x)); }},
            {"deviceName", true, [&](const Value& x) { return assign(j.device_name, json::get_string(x)); }},
            {"target", true,
             [&](const Value& x) -> Result<void> {
                 auto k = json::get_variant(x, kJobTargetNames);
                 if (!k) return std::unexpected(k.error());
                 j.target = static_cast<JobTarget>(*k);
                 return {};
             }},
            {"role", true, [&](const Value& x) { return assign(j.role, read_role(x)); }},
            {"routeNote", false, [&](const Value& x) { return assign(j.route_note, json::get_opt_string(x)); }},
            {"state", true,
             [&](const Value& x) -> Result<void> {
                 auto k = json::get_variant(x, kJobStateNames);
                 if (!k) return std::unexpected(k.error());
                 j.state = static_cast<JobState>(*k);
                 return {};
             }},
            {"copies", true, [&](const Value& x) { return assign(j.copies, json::get_i32(x)); }},
            {"copyGroupId", false, [&](const Value& x) { return assign(j.copy_group_id, json::get_opt_string(x)); }},
            {"copyIndex", false, [&](const Value& x) { return assign(j.copy_index, json::get_i32(x)); }},
            {"copyTotal", false, [&](const Value& x) { return assign(j.copy_total, json::get_i32(x)); }},
            {"sourceW", true, [&](const Value& x) { return assign(j.source_w, json::get_i32(x)); }},
            {"sourceH", true, [&](const Value& x) { return assign(j.source_h, json::get_i32(x)); }},
            {"bytes", true, [&](const Value& x) { return assign(j.bytes, json::get_u64(x)); }},
            {"mime", true, [&](const Value& x) { return assign(j.mime, json::get_string(x)); }},
            {"sha256", true, [&](const Value& x) { return assign(j.sha256, json::get_string(x)); }},
            {"frameWMm", true, [&](const Value& x) { return assign(j.frame_w_mm, json::get_f64(x)); }},
            {"frameHMm", true, [&](const Value& x) { return assign(j.frame_h_mm, json::get_f64(x)); }},
            {"outputIntent", true, [&](const Value& x) { return assign(j.output_intent, json::get_string(x)); }},
            {"eventId", false, [&](const Value& x) { return assign(j.event_id, json::get_opt_string(x)); }},
            {"eventName", false, [&](const Value& x) { return assign(j.event_name, json::get_opt_string(x)); }},
            {"reprintOf", false, [&](const Value& x) { return assign(j.reprint_of, json::get_opt_string(x)); }},
            {"spoolerTicket", false, [&](const Value& x) { return assign(j.spooler_ticket, json::get_opt_string(x)); }},
            {"printedGeometry", false,
             [&](const Value& x) { return assign_record(j.printed_geometry, x, read_geometry); }},
            {"printedDeviceName", false,
             [&](const Value& x) { return assign(j.printed_device_name, json::get_opt_string(x)); }},
            {"warnings", true, [&](const Value& x) { return assign(j.warnings, json::get_string_array(x)); }},
            {"error", false, [&](const Value& x) { return assign(j.error, json::get_opt_string(x)); }},
            {"createdAtMs", true, [&](const Value& x) { return assign(j.created_at_ms, json::get_i64(x)); }},
            {"finishedAtMs", false, [&](const Value& x) { return assign(j.finished_at_ms, json::get_opt_i64(x)); }},
            {"sender", false, [&](const Value& x) { return assign_record(j.sender, x, read_sender_sheet); }},
            {"printReport", false, [&](const Value& x) { return assign_record(j.print_report, x, read_print_report); }},
            {"timeline", false, [&](const Value& x) { return assign_record(j.timeline, x, read_job_timeline); }},
        });
    if (!r) return std::unexpected(r.error());
    return j;
}

std::expected<Job, std::string> job_from_json(std::string_view text) {
    return json::read_text<Job>(text, read_job);
}

}  // namespace kestrova
