/*
 * Gives the job enumerations their texts and builds the compile-time field tables that both write
 * and read a Job and its nested records. A record's writer and reader share one table, so key
 * names and their order come from the table alone. The console writer reuses the job table's
 * members and then appends two console-only keys. The text converters index the names arrays by
 * ordinal, so each enum and its array must stay in step.
 */
#include "proto/job.h"

#include "proto/fields.h"

namespace kestrova {

using json::Result;
using json::Value;
using json::Writer;

// ---- enumerations -------------------------------------------------------------

std::string_view to_text(JobState s) { return kJobStateNames[static_cast<std::size_t>(s)]; }

// match_variant gives the exact text's position in kJobStateNames, and the cast relies on that
// position being the ordinal: "failed" at index 7 gives JobState::Failed.
std::expected<JobState, std::string> parse_job_state(std::string_view text) {
    auto k = json::match_variant(text, kJobStateNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<JobState>(*k);
}

// Receiving, Queued, Rendering, Spooling, SpoolerAccepted and WaitingPrinter fall to the default,
// so a state added later counts as not terminal unless it is listed here.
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

// ---- field tables ---------------------------------------------------------------

namespace {

using fields::Enum;
using fields::field;
using fields::Measurement;
using fields::Record;

// Each stage is left out when unmeasured, so a timeline with no stages is written as an empty
// object; all members are optional, so reading requires no key.
constexpr auto kTimelineTable = fields::table(
    "struct JobTimeline", field("uploadMs", &JobTimeline::upload_ms).omitted_when_none(),
    field("verifyMs", &JobTimeline::verify_ms).omitted_when_none(),
    field("waitedMs", &JobTimeline::waited_ms).omitted_when_none(),
    field("handoffMs", &JobTimeline::handoff_ms).omitted_when_none());

constexpr auto kSenderSheetTable =
    fields::table("struct SenderSheet", field("layout", &SenderSheet::layout), field("bleedMm", &SenderSheet::bleed_mm),
                  field("offsetXMm", &SenderSheet::offset_x_mm), field("offsetYMm", &SenderSheet::offset_y_mm));

// The page sizes, scale, trim and photo rectangle use Measurement, so the reader requires numbers
// and reads the rectangle as a four-number array; the last three members are optional and are
// written as null when absent.
constexpr auto kPrintReportTable = fields::table(
    "struct PrintReport", field("pages", &PrintReport::pages), field<Measurement>("pageWPt", &PrintReport::page_w_pt),
    field<Measurement>("pageHPt", &PrintReport::page_h_pt), field("rasterWPx", &PrintReport::raster_w_px),
    field("rasterHPx", &PrintReport::raster_h_px), field("rasterDpi", &PrintReport::raster_dpi),
    field<Measurement>("photoRectPx", &PrintReport::photo_rect_px), field<Measurement>("scale", &PrintReport::scale),
    field("filled", &PrintReport::filled), field<Measurement>("fillTrim", &PrintReport::fill_trim),
    field("ppdPaper", &PrintReport::ppd_paper), field("ppdMatchedBy", &PrintReport::ppd_matched_by),
    field("driverBorderlessScale", &PrintReport::driver_borderless_scale));

// `file_path` is not in the table: it lives in its own column.
constexpr auto kJobTable = fields::table(
    "struct Job", field("id", &Job::id), field("clientJobId", &Job::client_job_id),
    field("deviceName", &Job::device_name), field<Enum<kJobTargetNames>>("target", &Job::target),
    field<Enum<kRoleNames>>("role", &Job::role), field("routeNote", &Job::route_note),
    field<Enum<kJobStateNames>>("state", &Job::state), field("copies", &Job::copies),
    field("copyGroupId", &Job::copy_group_id), field("copyIndex", &Job::copy_index).defaulted(),
    field("copyTotal", &Job::copy_total).defaulted(), field("sourceW", &Job::source_w),
    field("sourceH", &Job::source_h), field("bytes", &Job::bytes), field("mime", &Job::mime),
    field("sha256", &Job::sha256), field<Measurement>("frameWMm", &Job::frame_w_mm),
    field<Measurement>("frameHMm", &Job::frame_h_mm), field("outputIntent", &Job::output_intent),
    field("eventId", &Job::event_id), field("eventName", &Job::event_name), field("reprintOf", &Job::reprint_of),
    field("spoolerTicket", &Job::spooler_ticket),
    field<Record<write_geometry, read_geometry>>("printedGeometry", &Job::printed_geometry),
    field("printedDeviceName", &Job::printed_device_name), field("warnings", &Job::warnings),
    field("error", &Job::error), field("createdAtMs", &Job::created_at_ms),
    field("finishedAtMs", &Job::finished_at_ms),
    field<Record<write_sender_sheet, read_sender_sheet>>("sender", &Job::sender),
    field<Record<write_print_report, read_print_report>>("printReport", &Job::print_report),
    field<Record<write_job_timeline, read_job_timeline>>("timeline", &Job::timeline).omitted_when_none());

// Both members are enums written as their texts; only a writer is built on this table below.
constexpr auto kRouteReasonTable =
    fields::table("struct RouteReason", field<Enum<kRouteReasonCodeNames>>("code", &RouteReason::code),
                  field<Enum<kRoleNames>>("role", &RouteReason::role));

}  // namespace

// ---- writing --------------------------------------------------------------------

void write_job_timeline(Writer& w, const JobTimeline& t) { fields::write_record(w, t, kTimelineTable); }
void write_sender_sheet(Writer& w, const SenderSheet& s) { fields::write_record(w, s, kSenderSheetTable); }
void write_print_report(Writer& w, const PrintReport& r) { fields::write_record(w, r, kPrintReportTable); }
// Writes at most 32 keys; the members without a field (file_path, sender_name, route_reason,
// withdrawn_ticket, may_have_printed) never appear.
void write_job(Writer& w, const Job& j) { fields::write_record(w, j, kJobTable); }

void write_route_reason(Writer& w, const RouteReason& r) { fields::write_record(w, r, kRouteReasonTable); }

// Uses write_members rather than write_job because write_job would close the object before the two
// extra keys.
void write_console_job(Writer& w, const Job& j) {
    w.begin_object();
    fields::write_members(w, j, kJobTable);
    w.key("senderName").value(j.sender_name);
    // The key is always written, as null when route_reason is empty.
    w.key("routeReason");
    if (j.route_reason)
        write_route_reason(w, *j.route_reason);
    else
        w.null();
    w.end_object();
}

void write_job_json(const Job& j, std::string& out, json::JsonForm form) {
    Writer w(out, form);
    write_job(w, j);
}

// ---- reading --------------------------------------------------------------------

Result<JobTimeline> read_job_timeline(const Value& v) { return fields::read_record<JobTimeline>(v, kTimelineTable); }
Result<SenderSheet> read_sender_sheet(const Value& v) { return fields::read_record<SenderSheet>(v, kSenderSheetTable); }
Result<PrintReport> read_print_report(const Value& v) { return fields::read_record<PrintReport>(v, kPrintReportTable); }
// copyIndex and copyTotal are the only non-optional keys that may be missing, and they then keep
// 0; every other non-optional key is required.
Result<Job> read_job(const Value& v) { return fields::read_record<Job>(v, kJobTable); }

// Parse errors and field errors come back as one string, so a caller cannot tell them apart by
// type.
std::expected<Job, std::string> job_from_json(std::string_view text) {
    return json::read_text<Job>(text, read_job);
}

}  // namespace kestrova
