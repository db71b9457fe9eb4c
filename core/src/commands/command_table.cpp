#include "commands/dispatcher.h"
#include "commands/live_commands.h"
#include "commands/printer_commands.h"
#include "commands/queue_commands.h"
#include "commands/system_commands.h"
#include "json/json.h"
#include "live/live_config.h"
#include "live/live_status.h"
#include "photos/drive_copy.h"
#include "photos/drive_folder.h"
#include "photos/event_qr.h"
#include "photos/folder_actions.h"
#include "photos/gallery.h"
#include "photos/photo_previews.h"
#include "photos/share_link.h"
#include "photos/tidy.h"
#include "pipeline/queue_actions.h"
#include "pipeline/role_config.h"
#include "reports/report_export.h"
#include "reports/report_import.h"
#include "reports/report_views.h"
#include "state/devices.h"

namespace kestrova {

namespace {

// A text answered as one JSON string.
CommandReply json_text_reply(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return CommandReply::value(std::move(out));
}

}  // namespace

// The console's commands, grouped as the page sees them. The shell answers a
// name that is not here with "Command {} not found".
std::vector<CommandSpec> command_table() {
    std::vector<CommandSpec> t;
    // Queue, printers and tablets.
    t.push_back({"get_snapshot", RunMode::InPlace, true,
                 [](CommandContext& c) { return resolve_with_snapshot(current_snapshot_json(*c.state)); }});
    t.push_back({"set_overflow", RunMode::InPlace, true, [](CommandContext& c) {
                     auto enabled = c.args.flag("enabled");
                     if (!enabled) return CommandReply::failure(enabled.error());
                     return resolve_change_with_snapshot(*c.state, set_overflow(*c.state, *enabled));
                 }});
    t.push_back({"set_auto_print", RunMode::InPlace, true, [](CommandContext& c) {
                     auto enabled = c.args.flag("enabled");
                     if (!enabled) return CommandReply::failure(enabled.error());
                     return resolve_change_with_snapshot(*c.state, set_auto_print(*c.state, *enabled));
                 }});
    t.push_back({"unbind_role", RunMode::InPlace, true, [](CommandContext& c) {
                     auto role = c.args.role("role");
                     if (!role) return CommandReply::failure(role.error());
                     return resolve_change_with_snapshot(*c.state, unbind_role(*c.state, *role));
                 }});
    t.push_back({"clear_finished", RunMode::InPlace, true,
                 [](CommandContext& c) { return resolve_change_with_snapshot(*c.state, clear_finished(*c.state)); }});
    t.push_back({"cancel_job", RunMode::InPlace, true, [](CommandContext& c) {
                     auto id = c.args.text("jobId");
                     if (!id) return CommandReply::failure(id.error());
                     return resolve_change_with_snapshot(*c.state, cancel_job(*c.state, *id));
                 }});
    t.push_back({"reprint_job", RunMode::InPlace, true, [](CommandContext& c) {
                     auto id = c.args.text("jobId");
                     if (!id) return CommandReply::failure(id.error());
                     auto copies = c.args.count("copies");
                     if (!copies) return CommandReply::failure(copies.error());
                     return resolve_change_with_snapshot(*c.state, reprint_job(*c.state, *id, *copies));
                 }});
    t.push_back({"revoke_device", RunMode::InPlace, true, [](CommandContext& c) {
                     auto id = c.args.text("deviceId");
                     if (!id) return CommandReply::failure(id.error());
                     return resolve_change_with_snapshot(*c.state, revoke_device(*c.state, *id));
                 }});
    t.push_back({"delete_gallery_file", RunMode::InPlace, true, [](CommandContext& c) {
                     auto id = c.args.text("jobId");
                     if (!id) return CommandReply::failure(id.error());
                     auto r = delete_gallery_file(*c.state, *id);
                     return r ? CommandReply::value("null") : CommandReply::failure(r.error());
                 }});
    t.push_back({"open_local_network_settings", RunMode::InPlace, false,
                 [](CommandContext&) { return open_local_network_settings(); }});
    t.push_back({"refresh_all", RunMode::Pool, true, [](CommandContext& c) {
                     auto steps = refresh_all_blocking(*c.state);
                     if (!steps) return CommandReply::failure(steps.error());
                     return CommandReply::value(write_refresh_steps_json(*steps));
                 }});
    t.push_back({"print_calibration", RunMode::Pool, true, [](CommandContext& c) {
                     auto role = c.args.role("role");
                     if (!role) return CommandReply::failure(role.error());
                     auto text = print_calibration_blocking(*c.state, *role);
                     if (!text) return CommandReply::failure(text.error());
                     std::string out;
                     json::append_string(out, *text);
                     return CommandReply::value(std::move(out));
                 }});
    t.push_back({"configure_role", RunMode::Pool, true, [](CommandContext& c) {
                     auto role = c.args.role("role");
                     if (!role) return CommandReply::failure(role.error());
                     auto snap = configure_role_blocking(*c.state, *role);
                     if (!snap) return CommandReply::failure(snap.error());
                     std::string out;
                     write_snapshot_json(*snap, out);
                     return CommandReply::value(std::move(out));
                 }});
    // Event photos.
    t.push_back({"get_job_thumbnail", RunMode::PoolBare, true, [](CommandContext& c) {
                     auto id = c.args.text("jobId");
                     if (!id) return CommandReply::failure(id.error());
                     auto size = c.args.text_or_null("size");
                     if (!size) return CommandReply::failure(size.error());
                     // A stored preview is answered from here; a new one from
                     // its build, which never holds this pool's thread.
                     auto later = c.answer_later();
                     request_job_thumbnail(*c.state, *id, preview_size_from_arg(*size), [later](const PreviewOutcome& o) {
                         try {
                             auto jpeg = o.take();
                             if (!jpeg) return later->answer(CommandReply::failure(jpeg.error()));
                             std::string out;
                             write_gallery_image(gallery_jpeg(*jpeg), out);
                             later->answer(CommandReply::value(std::move(out)));
                         } catch (...) {
                             later->fail(std::current_exception());
                         }
                     });
                     return CommandReply{};
                 }});
    t.push_back({"get_job_file_base64", RunMode::PoolBare, true, [](CommandContext& c) {
                     auto id = c.args.text("jobId");
                     if (!id) return CommandReply::failure(id.error());
                     auto base64 = get_job_file_base64(*c.state, *id);
                     if (!base64) return CommandReply::failure(base64.error());
                     return json_text_reply(*base64);
                 }});
    t.push_back({"open_photo_root", RunMode::Pool, true, [](CommandContext& c) {
                     auto path = open_photo_root_blocking(*c.state, c.app.shell().opener().get());
                     if (!path) return CommandReply::failure(path.error());
                     return json_text_reply(*path);
                 }});
    t.push_back({"open_event_folder", RunMode::Pool, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto name = c.args.text_or_null("eventName");
                     if (!name) return CommandReply::failure(name.error());
                     auto path = open_event_folder_blocking(*c.state, c.app.shell().opener().get(), *id, *name);
                     if (!path) return CommandReply::failure(path.error());
                     return json_text_reply(*path);
                 }});
    t.push_back({"reveal_job_file", RunMode::Pool, true, [](CommandContext& c) {
                     auto id = c.args.text("jobId");
                     if (!id) return CommandReply::failure(id.error());
                     auto r = reveal_job_file_blocking(*c.state, c.app.shell().opener().get(), *id);
                     return r ? CommandReply::value("null") : CommandReply::failure(r.error());
                 }});
    t.push_back({"list_gallery_events", RunMode::Pool, true, [](CommandContext& c) {
                     auto events = list_gallery_events_blocking(*c.state);
                     if (!events) return CommandReply::failure(events.error());
                     std::string out;
                     write_gallery_events_json(*events, out);
                     return CommandReply::value(std::move(out));
                 }});
    t.push_back({"list_gallery_items", RunMode::Pool, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto items = list_gallery_items_blocking(*c.state, *id);
                     if (!items) return CommandReply::failure(items.error());
                     std::string out;
                     write_gallery_items_json(*items, out);
                     return CommandReply::value(std::move(out));
                 }});
    t.push_back({"tidy_photos", RunMode::Pool, true, [](CommandContext& c) {
                     auto report = tidy_photos_blocking(*c.state);
                     if (!report) return CommandReply::failure(report.error());
                     std::string out;
                     write_tidy_report_json(*report, out);
                     return CommandReply::value(std::move(out));
                 }});
    // Print reports.
    t.push_back({"get_print_reports", RunMode::Pool, true, [](CommandContext& c) {
                     auto view = c.args.variant("view", kReportViewNames);
                     if (!view) return CommandReply::failure(view.error());
                     auto page = c.args.count("page");
                     if (!page) return CommandReply::failure(page.error());
                     auto size = c.args.count("pageSize");
                     if (!size) return CommandReply::failure(size.error());
                     auto reports = with_database(*c.state, [&](Database& db) {
                         return get_print_reports(db, c.state->report_session_id, static_cast<ReportView>(*view), *page,
                                                  *size);
                     });
                     if (!reports) return CommandReply::failure(reports.error());
                     return CommandReply::value(write_print_reports_json(*reports));
                 }});
    t.push_back({"export_print_reports", RunMode::Pool, true, [](CommandContext& c) {
                     auto result = export_print_reports(c.state->db, c.app.shell().file_dialogs().get());
                     if (!result) return CommandReply::failure(result.error());
                     return CommandReply::value(write_report_export_json(*result));
                 }});
    t.push_back({"import_print_reports", RunMode::Pool, true, [](CommandContext& c) {
                     auto result = import_print_reports(c.state->db, c.state->reports_rev, c.app.shell().file_dialogs().get());
                     if (!result) return CommandReply::failure(result.error());
                     return CommandReply::value(write_report_import_json(*result));
                 }});
    add_live_commands(t);
    // The Drive folder, share links and QR images.
    t.push_back({"drive_candidates", RunMode::Pool, true,
                 [](CommandContext&) { return CommandReply::value(write_drive_candidates_json(drive_candidates())); }});
    t.push_back({"set_drive_root", RunMode::Pool, true, [](CommandContext& c) {
                     auto path = c.args.text("path");
                     if (!path) return CommandReply::failure(path.error());
                     if (auto r = set_drive_root(*c.state, *path); !r) return CommandReply::failure(r.error());
                     return resolve_with_snapshot(current_snapshot_json(*c.state));
                 }});
    t.push_back({"open_drive_folder", RunMode::Pool, true, [](CommandContext& c) {
                     auto path = open_drive_folder_blocking(*c.state, c.app.shell().opener().get());
                     if (!path) return CommandReply::failure(path.error());
                     return json_text_reply(*path);
                 }});
    t.push_back({"set_event_drive", RunMode::InPlace, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto enabled = c.args.flag("enabled");
                     if (!enabled) return CommandReply::failure(enabled.error());
                     auto r = set_event_drive(*c.state, *id, *enabled);
                     return r ? CommandReply::value("null") : CommandReply::failure(r.error());
                 }});
    t.push_back({"set_event_share_url", RunMode::InPlace, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto url = c.args.text("url");
                     if (!url) return CommandReply::failure(url.error());
                     if (auto r = set_event_share_url(*c.state, *id, *url); !r) return CommandReply::failure(r.error());
                     // A live screen showing this event takes the new link as its QR link at once.
                     auto r = refresh_live_status(*c.state, *id);
                     return r ? CommandReply::value("null") : CommandReply::failure(r.error());
                 }});
    t.push_back({"event_qr_png", RunMode::InPlace, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto base64 = event_qr_png_base64(*c.state, *id);
                     if (!base64) return CommandReply::failure(base64.error());
                     return json_text_reply(*base64);
                 }});
    t.push_back({"save_event_qr", RunMode::Pool, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto name = c.args.text_or_null("eventName");
                     if (!name) return CommandReply::failure(name.error());
                     auto path = save_event_qr_blocking(*c.state, c.app.shell().opener().get(), *id, *name);
                     if (!path) return CommandReply::failure(path.error());
                     return json_text_reply(*path);
                 }});
    t.push_back({"live_qr_png", RunMode::PoolBare, false, [](CommandContext& c) {
                     auto url = c.args.text("url");
                     if (!url) return CommandReply::failure(url.error());
                     auto base64 = live_qr_png_base64(*url, is_valid_qr_link);
                     if (!base64) return CommandReply::failure(base64.error());
                     return json_text_reply(*base64);
                 }});
    return t;
}

}  // namespace kestrova
