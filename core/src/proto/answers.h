#pragma once
// The records that console commands answer (the gallery, photo tidying, the
// Drive folder, the live screen's displays, the printer refresh, the
// calibration sheet, report export and import) and their writers. Each writer walks the record's field
// table (proto/fields.h), the one place its keys are named.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "proto/job.h"

namespace kestrova {

// ---- gallery ------------------------------------------------------------------

struct GalleryItem {
    std::string job_id;
    std::string device_name;  // the job's: the printer's queue once it was placed
    std::string sender_name;  // the tablet that sent the photo
    std::string mime;
    std::int32_t source_w = 0;
    std::int32_t source_h = 0;
    std::uint64_t bytes = 0;
    std::int32_t copies_printed = 0;
    JobState state = JobState::Queued;
    std::int64_t created_at_ms = 0;
    bool file_available = false;
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
};

struct GalleryEvent {
    std::optional<std::string> event_id;
    std::string event_name;
    std::uint64_t photo_count = 0;
    std::int64_t latest_at_ms = 0;
    bool drive_enabled = false;
    std::string share_url;
};

// The answer of a picture command: Base64 of the bytes and their media type.
struct GalleryImage {
    std::string base64;
    std::string mime;
};

struct TidyReport {
    std::uint64_t moved = 0;         // files moved (once each, however many jobs name them)
    std::uint64_t failed = 0;        // files due to move whose folder, move or rows failed
    std::uint64_t skipped_busy = 0;  // files left in place while a job on them is not finished
    std::string root;                // the photo root as text
};

// A likely Drive folder offered to the operator.
struct DriveCandidate {
    std::string path;   // full path, lossy text
    std::string label;  // "My Drive · <account>", "My Drive" or "rclone · <remote>"
    bool writable = false;
    bool operator==(const DriveCandidate&) const = default;
};

// ---- live screen ----------------------------------------------------------------

// One display the live screen can be sent to.
struct LiveDisplay {
    std::uint32_t index = 0;
    std::string name;  // the display's own name, or "Layar {index + 1}" when it has none
    std::uint32_t width = 0, height = 0;
    bool hosts_main = false;
    bool operator==(const LiveDisplay&) const = default;
};

// ---- printer refresh --------------------------------------------------------------

enum class StepOutcome { Ok, Warn, Fail, Timeout };
inline constexpr std::string_view kStepOutcomeNames[] = {"ok", "warn", "fail", "timeout"};

struct RefreshStep {
    std::string id;
    std::string label;
    StepOutcome outcome = StepOutcome::Ok;
    std::string detail;
    std::uint64_t took_ms = 0;
    // Why the step is not fine, as a code the console words in its language;
    // empty when it is (kRefreshReason* below).
    std::string reason;
};

// The reasons of the refresh's steps: adapters noAddress; queues
// spoolerSilent or noQueues; roles spoolerSilent, noRoleBound or roleTrouble;
// devices noTabletPaired or noTabletAnswered.
inline constexpr std::string_view kRefreshNoAddress = "noAddress";
inline constexpr std::string_view kRefreshSpoolerSilent = "spoolerSilent";
inline constexpr std::string_view kRefreshNoQueues = "noQueues";
inline constexpr std::string_view kRefreshNoRoleBound = "noRoleBound";
inline constexpr std::string_view kRefreshRoleTrouble = "roleTrouble";
inline constexpr std::string_view kRefreshNoTabletPaired = "noTabletPaired";
inline constexpr std::string_view kRefreshNoTabletAnswered = "noTabletAnswered";

// ---- calibration sheet ----------------------------------------------------------------

// How a calibration sheet went, for the console to word in its own language:
// sent, or why not (no printer for the role, the print system not answering,
// the printer unable to print now, any other print failure).
enum class CalibrationOutcome : std::uint8_t { Sent, NoRoleBound, SpoolerSilent, RoleUnavailable, PrintFailed };
inline constexpr std::string_view kCalibrationOutcomeNames[] = {"sent", "noRoleBound", "spoolerSilent",
                                                                "roleUnavailable", "printFailed"};

struct CalibrationAnswer {
    CalibrationOutcome outcome = CalibrationOutcome::Sent;
    std::string printer;         // the queue the sheet went to; empty when it was not sent
    std::string spooler_ticket;  // the print system's ticket; empty when it was not sent
    std::string message;         // the core's own text: the confirmation, or the failure
    bool operator==(const CalibrationAnswer&) const = default;
};

// ---- report export and import -------------------------------------------------------

struct ReportExport {
    std::optional<std::string> path;  // none when the dialog was cancelled; written as lossy text
    std::uint64_t rows = 0;           // records written, the header not counted
};

struct ReportImport {
    std::uint64_t imported = 0;  // lines that changed the database
    std::uint64_t skipped = 0;   // lines that changed nothing
    bool operator==(const ReportImport&) const = default;
};

// ---- writers --------------------------------------------------------------------------

void write_gallery_item(json::Writer& w, const GalleryItem& i);
void write_gallery_event(json::Writer& w, const GalleryEvent& e);
void write_gallery_image(json::Writer& w, const GalleryImage& i);
void write_tidy_report(json::Writer& w, const TidyReport& r);
void write_drive_candidate(json::Writer& w, const DriveCandidate& c);
void write_live_display(json::Writer& w, const LiveDisplay& d);
void write_refresh_step(json::Writer& w, const RefreshStep& s);
void write_calibration_answer(json::Writer& w, const CalibrationAnswer& a);
void write_report_export(json::Writer& w, const ReportExport& r);
void write_report_import(json::Writer& w, const ReportImport& r);

// A list of records as one array.
template <class T>
void write_list(json::Writer& w, const std::vector<T>& items, void (*write)(json::Writer&, const T&)) {
    w.begin_array();
    for (const auto& item : items) write(w, item);
    w.end_array();
}

}  // namespace kestrova
