// The records the console page reads (the snapshot and every command's
// answer) and the texts of the enumerations it switches on, written as the
// page receives them and compared with the copies kept beside the page's
// types (web/src/lib/contract/*.json), which the page's own tests check its
// types against, key by key and in order. After a deliberate change of a
// record, run this test once with KESTROVA_WRITE_CONTRACT=1 to rewrite the copies.

#include <gtest/gtest.h>

#include "proto/answers.h"
#include "proto/job.h"
#include "proto/report.h"
#include "proto/role.h"
#include "proto/snapshot.h"
#include "support/contract_sample.h"

using namespace kestrova;
using kestrova::testing::check_contract;

namespace {

// Every optional member present, so every key is written.
Job sample_job() {
    // Every member is set, including all optional ones, so each key of the job record appears in
    // the written contract.
    Job j;
    j.id = "job-1";
    j.client_job_id = "tab-0007";
    j.device_name = "Foto_Kedua";
    j.target = JobTarget::Auto;
    j.role = Role::Second;
    j.route_note = "Printer utama sibuk";
    j.state = JobState::SpoolerAccepted;
    j.copies = 2;
    j.copy_group_id = "grp-1";
    j.copy_index = 1;
    j.copy_total = 2;
    j.source_w = 4000;
    j.source_h = 6000;
    j.bytes = 5242880;
    j.mime = "image/jpeg";
    j.sha256 = "ab12";
    j.frame_w_mm = 101.6;
    j.frame_h_mm = 152.4;
    j.output_intent = "print";
    j.event_id = "evt-9";
    j.event_name = "Rina & Adi";
    j.reprint_of = "job-0";
    j.spooler_ticket = "42";
    // The members are sheet width and height, printable width and height, the x and y margins, the
    // x and y dpi, and borderless.
    j.printed_geometry = Geometry{101.6, 152.4, 99, 150, 1.3, 1.2, 300, 300, true};
    j.printed_device_name = "Foto_Kedua";
    j.warnings = {"kertas hampir habis"};
    j.error = "Tidak pasti";
    j.created_at_ms = 1765700000123;
    j.finished_at_ms = 1765700009999;
    // The fields are layout, bleed, and the x and y offsets, all present here so that none is
    // written as absent.
    j.sender = SenderSheet{"full", 2.0, -0.5, 0.5};
    // The fields are pages, page size in pt, raster size and dpi, the photo rectangle, scale,
    // filled, fill trim, PPD paper, how it was matched, and the driver's borderless scale.
    j.print_report = PrintReport{1, 288, 432, 1200, 1800, 300, {0, 0, 1200, 1800}, 1.02, true, 0.015, "w288h432",
                                 "size", 1.03};
    j.timeline = JobTimeline{120, 40, 900, 35};
    j.sender_name = "Tab Anggrek";
    // A route reason carries a code and a role; this pairing only needs to be representable, not
    // consistent with the job's other members.
    j.route_reason = RouteReason{RouteReasonCode::SpoolerSilent, Role::Second};
    return j;
}

// Fills every member of a role binding, including the attention record and its stopped-jobs list,
// so the binding contract lists every key.
RoleBinding sample_binding() {
    RoleBinding b;
    b.role = Role::Main;
    b.device_name = "Foto_Utama";
    b.display_name = "Foto Utama";
    b.port = "usb://Foto/Utama?serial=1";
    b.driver = "Foto 4x6";
    b.driver_version = "1.2";
    b.settings_bytes = 3;
    b.paper_label = "4 x 6 in";
    b.geometry = Geometry{101.6, 152.4, 101.6, 152.4, 0, 0, 300, 300, true};
    // An offline health with a reason text, so the health's text member is written as well as its
    // kind.
    b.health = RoleHealth::offline("Kabel lepas");
    b.updated_at_ms = 1765700000000;
    b.driver_borderless_scale = 1.03;
    // The stopped-jobs record holds a route, one list of two ticket numbers and one of a single
    // number, so both lists are written non-empty.
    b.attention = PrinterAttention{"jobStopped", "Berhenti", StoppedJobs{StoppedJobRoute::Elsewhere, {7, 8}, {8}}};
    return b;
}

// Each list in the snapshot holds one element, so the contract records the shape of its items and
// not only an empty array.
AppSnapshot sample_snapshot() {
    AppSnapshot s;
    s.server.assistant_id = "assistant-1";
    s.server.serving = true;
    s.server.addresses = {LinkAddress{"192.168.1.5", LinkKind::Wifi, "wlan0"}};
    s.roles = {sample_binding()};
    s.devices = {PairedDevice{"tab-1", "Booth 1", "192.168.1.20", LinkKind::Wifi, true, 1765700000000}};
    s.jobs = {sample_job()};
    s.overflow_blocked = "Belum ada printer kedua yang dipilih";
    // The overflow block carries a code and the sheet size in mm; the two zeros are its remaining
    // numeric members.
    s.overflow_block = OverflowBlock{OverflowBlockCode::NoSecond, 101.6, 152.4, 0, 0};
    s.platform = "linux";
    s.warnings = {"Server lokal: contoh"};
    s.photo_root = "/home/foto/Kestrova";
    s.untidy_photos = 1;
    s.drive.root = "/media/drive";
    s.gallery_rev = 3;
    // LiveStatus and LaneMetrics are built separately and only partly set; their other members
    // take their defaults.
    LiveStatus live;
    live.event_id = "evt-9";
    live.event_name = "Rina & Adi";
    live.qr_url = "https://example.invalid/qr";
    s.live = live;
    s.today.day = "2026-12-14";
    LaneMetrics lane;
    lane.role = Role::Main;
    lane.sheet_ms = 4200;
    lane.samples = 3;
    s.lanes = {lane};
    return s;
}

// A session row with every column filled; the fields are positional, matching ReportRow's
// declaration order.
ReportRow sample_report_row() {
    return ReportRow{"ses-1", 1765700000000, 1765703600000, "2026-12-14", "closed", 5, 1, 1, 0, 2, 1, 3};
}

// Each command answer, with every optional member present.
std::string command_answers() {
    // All command answers are written into one JSON object, keyed by a name per answer, so a
    // single kept file covers every answer.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("galleryItem");
    write_gallery_item(w, GalleryItem{"job-1", "Foto_Utama", "Tab Anggrek", "image/jpeg", 4000, 6000, 5242880, 2,
                                      JobState::Completed, 1765700000123, true, "evt-9", "Rina & Adi"});
    w.key("galleryEvent");
    write_gallery_event(w, GalleryEvent{"evt-9", "Rina & Adi", 12, 1765700000123, true, "https://example.invalid/s"});
    w.key("galleryImage");
    write_gallery_image(w, GalleryImage{"/9j/4AAQ", "image/jpeg"});
    w.key("tidyReport");
    write_tidy_report(w, TidyReport{3, 1, 2, "/home/foto/Kestrova"});
    w.key("driveCandidate");
    write_drive_candidate(w, DriveCandidate{"/media/drive/My Drive", "My Drive", true});
    w.key("liveDisplay");
    write_live_display(w, LiveDisplay{1, "HDMI-1", 1920, 1080, false});
    w.key("refreshStep");
    write_refresh_step(w, RefreshStep{"drivers", "Driver printer", StepOutcome::Warn, "Foto_Utama: 1.2", 35});
    w.key("calibrationAnswer");
    write_calibration_answer(w, CalibrationAnswer{CalibrationOutcome::Sent, "Foto_Utama", "42",
                                                  "Lembar kalibrasi dikirim ke Foto_Utama (tiket spooler 42)"});
    // The current row is a copy of the sample with its id changed to match current_session_id, so
    // the two fields agree.
    PrintReports reports;
    reports.current_session_id = "ses-2";
    reports.today.day = "2026-12-14";
    reports.current = sample_report_row();
    reports.current.id = "ses-2";
    reports.rows = {sample_report_row()};
    reports.total_rows = 1;
    reports.page = 1;
    reports.page_size = 20;
    w.key("printReports");
    write_print_reports(w, reports);
    w.key("reportExport");
    write_report_export(w, ReportExport{"/home/foto/laporan.csv", 7});
    w.key("reportImport");
    write_report_import(w, ReportImport{5, 2});
    w.end_object();
    return out;
}

// The texts of each enumeration, in order.
std::string enum_values() {
    // Written as one object whose keys are enumeration names and whose values are each
    // enumeration's texts in table order. A reordered or renamed text therefore changes the kept
    // file.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    // The generic lambda takes any of the name tables; each entry is read as a string_view and
    // written as a JSON string.
    auto names = [&](std::string_view key, const auto& texts) {
        w.key(key).begin_array();
        for (std::string_view t : texts) w.value(t);
        w.end_array();
    };
    names("JobState", kJobStateNames);
    names("JobTarget", kJobTargetNames);
    names("Role", kRoleNames);
    names("RoleHealthKind", kRoleHealthKindNames);
    names("LinkKind", kLinkKindNames);
    names("DiscoveryState", kDiscoveryStateNames);
    names("ReportView", kReportViewNames);
    names("StepOutcome", kStepOutcomeNames);
    names("LiveQrSource", kLiveQrSourceNames);
    names("LiveTheme", kLiveThemeNames);
    names("LiveDensity", kLiveDensityNames);
    names("RouteReasonCode", kRouteReasonCodeNames);
    names("OverflowBlockCode", kOverflowBlockCodeNames);
    names("CalibrationOutcome", kCalibrationOutcomeNames);
    names("StoppedJobRoute", kStoppedJobRouteNames);
    w.end_object();
    return out;
}

}  // namespace

// Each record is written exactly as the page receives it and compared with its kept copy by file
// name.
TEST(PageContract, TheKeptRecordsAreWhatTheCoreWrites) {
    // The page reads jobs only as the snapshot carries them.
    std::string job;
    // Jobs go through write_console_job, the snapshot's form, and not the stored job form.
    json::Writer jw(job);
    write_console_job(jw, sample_job());
    check_contract("job.json", job);

    std::string binding;
    // The binding uses the Output form, which the page receives, not the stored one.
    write_role_binding_json(sample_binding(), binding, json::JsonForm::Output);
    check_contract("role-binding.json", binding);

    std::string snapshot;
    write_snapshot_json(sample_snapshot(), snapshot);
    check_contract("snapshot.json", snapshot);

    check_contract("answers.json", command_answers());
    check_contract("enums.json", enum_values());
}
