#pragma once
// One print job and its JSON form.
//
// The whole record is stored as one JSON text in the `json` column of its
// `jobs` row, sent to the console in the snapshot and to the tablets. Its 32
// keys always stand in the order of the members below; every absent member is
// written as `null`, except `timeline`, which is left out when there is none.
// `file_path` is never part of the JSON: it lives in the `file_path` column.
// `sender_name` is not part of it either: it lives in the `sender_name`
// column and only the console sees it (write_console_job), as it alone sees
// `route_reason`.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "proto/role.h"

namespace kestrova {

// ---- enumerations -------------------------------------------------------

enum class JobState : std::uint8_t {
    Receiving,
    Queued,
    Rendering,
    Spooling,
    SpoolerAccepted,  // handed over; followed until the print system reports an end
    Completed,
    Rejected,
    Failed,
    UnknownAfterSend,
    Canceled,
    WaitingPrinter,
};

inline constexpr std::string_view kJobStateNames[] = {
    "receiving", "queued",   "rendering",        "spooling", "spoolerAccepted", "completed",
    "rejected",  "failed",   "unknownAfterSend", "canceled", "waitingPrinter",
};

std::string_view to_text(JobState s);
std::expected<JobState, std::string> parse_job_state(std::string_view text);
// completed, rejected, failed, unknownAfterSend and canceled never change again.
bool is_terminal(JobState s);

// Where a tablet asked a job to go; `Auto` lets the assistant place it.
enum class JobTarget : std::uint8_t { Auto, Main, Second };

inline constexpr std::string_view kJobTargetNames[] = {"auto", "main", "second"};

std::string_view to_text(JobTarget t);
std::expected<JobTarget, std::string> parse_job_target(std::string_view text);

// ---- nested records -----------------------------------------------------

// Time spent in each stage, in milliseconds; none means not measured.
struct JobTimeline {
    std::optional<std::int64_t> upload_ms;
    std::optional<std::int64_t> verify_ms;
    std::optional<std::int64_t> waited_ms;
    std::optional<std::int64_t> handoff_ms;
    bool operator==(const JobTimeline&) const = default;
};

// The sheet layout the tablet asked for.
struct SenderSheet {
    std::optional<std::string> layout;
    std::optional<double> bleed_mm;
    std::optional<double> offset_x_mm;
    std::optional<double> offset_y_mm;
    bool operator==(const SenderSheet&) const = default;
};

// How the print pipeline laid the photo on the sheet.
struct PrintReport {
    std::uint32_t pages = 0;
    double page_w_pt = 0;
    double page_h_pt = 0;
    std::uint32_t raster_w_px = 0;
    std::uint32_t raster_h_px = 0;
    std::int32_t raster_dpi = 0;
    std::array<double, 4> photo_rect_px{};
    double scale = 0;
    bool filled = false;
    double fill_trim = 0;
    std::optional<std::string> ppd_paper;
    std::optional<std::string> ppd_matched_by;
    std::optional<double> driver_borderless_scale;
    bool operator==(const PrintReport&) const = default;
};

// What a job's route note reports, as a code and the printer role it names,
// so that the console can word it in its own language (the note itself is
// the core's Indonesian). Only the console sees it: never stored, never sent
// to a tablet. spoolerSilent: held while the print system does not answer;
// sharedTurn (both were free and it was the second one's turn), mainBusy and
// mainNotReady place an automatic job on the second printer. The rest say why
// a job waits: awaitingRole (no printer chosen for the role), roleBusy,
// bothBusy, sharingOff, sharingBlocked (the snapshot's overflowBlock says
// why), and the role's printer gone, its settings refused by the driver or
// its queue refusing new jobs. While the queue is shared, an automatic job
// may wait on printers that print nothing: sheetHeld (the role's sheet is
// held in CUPS, the other printer prints), queuePaused (the role's queue is
// paused, the other printer prints), heldAndPaused (the role's sheet held,
// the other's queue paused), bothHeld and bothPaused.
enum class RouteReasonCode : std::uint8_t {
    SpoolerSilent,
    SharedTurn,
    MainBusy,
    MainNotReady,
    AwaitingRole,
    RoleBusy,
    BothBusy,
    SharingOff,
    SharingBlocked,
    PrinterGone,
    SettingsRefused,
    RefusingJobs,
    SheetHeld,
    QueuePaused,
    HeldAndPaused,
    BothHeld,
    BothPaused,
};

inline constexpr std::string_view kRouteReasonCodeNames[] = {
    "spoolerSilent", "sharedTurn",  "mainBusy",      "mainNotReady", "awaitingRole",    "roleBusy",
    "bothBusy",      "sharingOff",  "sharingBlocked", "printerGone", "settingsRefused", "refusingJobs",
    "sheetHeld",     "queuePaused", "heldAndPaused", "bothHeld",     "bothPaused"};

struct RouteReason {
    RouteReasonCode code = RouteReasonCode::SpoolerSilent;
    Role role = Role::Main;
    bool operator==(const RouteReason&) const = default;
};

// ---- Job ----------------------------------------------------------------

struct Job {
    std::string id;             // a version-4 UUID made by the assistant
    std::string client_job_id;  // the tablet's id of the job
    std::string device_name;
    JobTarget target = JobTarget::Auto;
    Role role = Role::Main;
    std::optional<std::string> route_note;
    JobState state = JobState::Queued;
    std::int32_t copies = 1;
    std::optional<std::string> copy_group_id;
    std::int32_t copy_index = 0;
    std::int32_t copy_total = 0;
    std::int32_t source_w = 0;
    std::int32_t source_h = 0;
    std::uint64_t bytes = 0;
    std::string mime;
    std::string sha256;
    double frame_w_mm = 0;
    double frame_h_mm = 0;
    std::string output_intent;
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
    std::optional<std::string> reprint_of;
    std::optional<std::string> spooler_ticket;
    std::optional<Geometry> printed_geometry;
    std::optional<std::string> printed_device_name;
    std::vector<std::string> warnings;
    std::optional<std::string> error;
    std::int64_t created_at_ms = 0;
    std::optional<std::int64_t> finished_at_ms;
    std::optional<SenderSheet> sender;
    std::optional<PrintReport> print_report;
    std::optional<JobTimeline> timeline;

    // The photo file; the `file_path` column of the row, never in the JSON.
    std::string file_path;
    // The name of the tablet that sent the photo, for the console: `device_name`
    // names the tablet only until the job is placed, then the printer's queue.
    // The `sender_name` column of the row; never in the job's JSON.
    std::string sender_name;
    // What the route note reports, for the console; never in the job's JSON.
    // The jobs in memory leave it empty: the snapshot sets it on its copies
    // (route_note_reason in state/snapshot.h).
    std::optional<RouteReason> route_reason;
    // The print system's job the assistant itself cancels (or cancelled) for
    // this job, stored before the cancel goes out: a job that reads cancelled
    // is the assistant's own only when this names it, whatever its document
    // count. The `withdrawn_ticket` column of the row; never in the job's JSON.
    std::optional<std::string> withdrawn_ticket;
    // Told that its sheet may already have come out (the print system held it
    // unasked after a crash of its own): from then on a cancel in the print
    // system ends it unknownAfterSend, never canceled. The `may_have_printed`
    // column of the row; never in the job's JSON.
    bool may_have_printed = false;

    bool operator==(const Job&) const = default;
};

// An independent copy of a job, its file path included.
inline Job clone_job(const Job& j) { return j; }

void write_job_timeline(json::Writer& w, const JobTimeline& t);
void write_sender_sheet(json::Writer& w, const SenderSheet& s);
void write_print_report(json::Writer& w, const PrintReport& r);
// Appends the job's JSON object to a writer (for lists such as the snapshot's).
void write_job(json::Writer& w, const Job& j);
void write_route_reason(json::Writer& w, const RouteReason& r);
// The job as the console sees it: the same object, then `senderName` and
// `routeReason` (null when the note reports nothing the console words).
void write_console_job(json::Writer& w, const Job& j);
// Appends the job's JSON text. Every write of the `json` column of `jobs`
// uses JsonForm::Stored (a non-finite measurement becomes 0.0 so the row can
// be read back); console and HTTP answers use JsonForm::Output (`null`).
void write_job_json(const Job& j, std::string& out, json::JsonForm form);

json::Result<JobTimeline> read_job_timeline(const json::Value& v);
json::Result<SenderSheet> read_sender_sheet(const json::Value& v);
json::Result<PrintReport> read_print_report(const json::Value& v);
json::Result<Job> read_job(const json::Value& v);
// Reads a job's JSON text; `file_path` stays empty. The error is the
// reader's message with " at line L column C".
std::expected<Job, std::string> job_from_json(std::string_view text);

}  // namespace kestrova
