/*
 * Writes the application's answer records as JSON. Each record type has a constexpr table that
 * pairs a JSON key with a struct member, and each writer passes its record and table to
 * fields::write_record. Members with named values go through Enum with their names table, and the
 * export path goes through LossyText; every other member uses the field's default writer.
 */
#include "proto/answers.h"

#include "base/utf8.h"
#include "proto/fields.h"

namespace kestrova {

namespace {

using fields::Enum;
using fields::field;

// A path, written as lossy UTF-8 text: a folder name need not be valid UTF-8.
struct LossyText {
    // The bytes are passed through utf8_lossy before being written, so a folder name that is not
    // valid UTF-8 still yields a string value.
    static void write(json::Writer& w, const std::string& s) { w.value(utf8_lossy(s)); }
};

// The table's first argument is the struct's name; state is written through Enum with
// kJobStateNames, and the other members through their default writers.
constexpr auto kGalleryItemTable = fields::table(
    "struct GalleryItem", field("jobId", &GalleryItem::job_id), field("deviceName", &GalleryItem::device_name),
    field("senderName", &GalleryItem::sender_name), field("mime", &GalleryItem::mime),
    field("sourceW", &GalleryItem::source_w),
    field("sourceH", &GalleryItem::source_h), field("bytes", &GalleryItem::bytes),
    field("copiesPrinted", &GalleryItem::copies_printed), field<Enum<kJobStateNames>>("state", &GalleryItem::state),
    field("createdAtMs", &GalleryItem::created_at_ms), field("fileAvailable", &GalleryItem::file_available),
    field("eventId", &GalleryItem::event_id), field("eventName", &GalleryItem::event_name));

// shareUrl and driveEnabled are written as their members hold them, with no conversion here.
constexpr auto kGalleryEventTable = fields::table(
    "struct GalleryEvent", field("eventId", &GalleryEvent::event_id), field("eventName", &GalleryEvent::event_name),
    field("photoCount", &GalleryEvent::photo_count), field("latestAtMs", &GalleryEvent::latest_at_ms),
    field("driveEnabled", &GalleryEvent::drive_enabled), field("shareUrl", &GalleryEvent::share_url));

constexpr auto kGalleryImageTable =
    fields::table("struct GalleryImage", field("base64", &GalleryImage::base64), field("mime", &GalleryImage::mime));

// skipped_busy is written under the camelCase key skippedBusy, as every multi-word member is in
// these tables.
constexpr auto kTidyReportTable = fields::table(
    "struct TidyReport", field("moved", &TidyReport::moved), field("failed", &TidyReport::failed),
    field("skippedBusy", &TidyReport::skipped_busy), field("root", &TidyReport::root));

constexpr auto kDriveCandidateTable =
    fields::table("struct DriveCandidate", field("path", &DriveCandidate::path),
                  field("label", &DriveCandidate::label), field("writable", &DriveCandidate::writable));

constexpr auto kLiveDisplayTable = fields::table(
    "struct LiveDisplay", field("index", &LiveDisplay::index), field("name", &LiveDisplay::name),
    field("width", &LiveDisplay::width), field("height", &LiveDisplay::height),
    field("hostsMain", &LiveDisplay::hosts_main));

// The outcome goes through Enum with kStepOutcomeNames; the timing is written under the key
// tookMs.
constexpr auto kRefreshStepTable = fields::table(
    "struct RefreshStep", field("id", &RefreshStep::id), field("label", &RefreshStep::label),
    field<Enum<kStepOutcomeNames>>("outcome", &RefreshStep::outcome), field("detail", &RefreshStep::detail),
    field("tookMs", &RefreshStep::took_ms), field("reason", &RefreshStep::reason));

// The outcome goes through Enum with kCalibrationOutcomeNames; spooler_ticket is written under the
// key spoolerTicket.
constexpr auto kCalibrationAnswerTable = fields::table(
    "struct CalibrationAnswer", field<Enum<kCalibrationOutcomeNames>>("outcome", &CalibrationAnswer::outcome),
    field("printer", &CalibrationAnswer::printer), field("spoolerTicket", &CalibrationAnswer::spooler_ticket),
    field("message", &CalibrationAnswer::message));

// Only path gets LossyText, because it is a filesystem path; the row count is written as it is.
constexpr auto kReportExportTable = fields::table(
    "struct ReportExport", field<LossyText>("path", &ReportExport::path), field("rows", &ReportExport::rows));

constexpr auto kReportImportTable = fields::table(
    "struct ReportImport", field("imported", &ReportImport::imported), field("skipped", &ReportImport::skipped));

}  // namespace

// Every writer is a single call that passes its record and the matching table, so adding a key
// means adding a field to that table.
void write_gallery_item(json::Writer& w, const GalleryItem& i) { fields::write_record(w, i, kGalleryItemTable); }
void write_gallery_event(json::Writer& w, const GalleryEvent& e) { fields::write_record(w, e, kGalleryEventTable); }
void write_gallery_image(json::Writer& w, const GalleryImage& i) { fields::write_record(w, i, kGalleryImageTable); }
void write_tidy_report(json::Writer& w, const TidyReport& r) { fields::write_record(w, r, kTidyReportTable); }
void write_drive_candidate(json::Writer& w, const DriveCandidate& c) {
    fields::write_record(w, c, kDriveCandidateTable);
}
void write_live_display(json::Writer& w, const LiveDisplay& d) { fields::write_record(w, d, kLiveDisplayTable); }
void write_refresh_step(json::Writer& w, const RefreshStep& s) { fields::write_record(w, s, kRefreshStepTable); }
void write_calibration_answer(json::Writer& w, const CalibrationAnswer& a) {
    fields::write_record(w, a, kCalibrationAnswerTable);
}
void write_report_export(json::Writer& w, const ReportExport& r) { fields::write_record(w, r, kReportExportTable); }
void write_report_import(json::Writer& w, const ReportImport& r) { fields::write_record(w, r, kReportImportTable); }

}  // namespace kestrova
