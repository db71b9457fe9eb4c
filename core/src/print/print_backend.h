#pragma once
// The print backend: everything the assistant does with the system's
// printing goes through one `PrintBackend` object owned by the application
// state. Print threads hand sheets to it, the result watchers ask it about
// handed-over sheets, the printer probes ask it about queues, the role
// configuration opens the print panel through it and the calibration command
// prints through it.
//
// It is shared by all those threads and called without any application-state
// lock held; its operations may run at the same time.
//
// Two pieces of the pipeline plug into the backend from outside:
//   - `PrintPanel`: the desktop's print dialog, implemented by the shells
//     (GTK in the product, scripted in the test host). The implementation
//     runs the dialog on the main thread and blocks the caller until it closes.
//   - `SheetRenderer`: draws a job's photo (or the calibration bar) onto the
//     role's sheet and gives a finished one-page document of the paper's size.
// The backend itself re-reads the queue, checks the role's health, submits
// the document through libcups and follows the job.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "print/print_error.h"
#include "print/print_settings.h"
#include "print/spooler_status.h"
#include "proto/job.h"
#include "proto/role.h"

namespace kestrova {

// One queue of the print system, for the console's printer list.
struct QueueInfo {
    std::string name;
    std::string device_uri;  // from lpoptions, or empty
    std::string model;       // the PPD's *NickName, or the queue name
    bool enabled = true;     // false when lpstat -p reports it disabled
    bool operator==(const QueueInfo&) const = default;
};

// A sheet handed to the print system.
struct PrintOutcome {
    std::optional<PrintReport> print_report;  // present for a job, absent for the calibration sheet
    std::string spooler_ticket;               // the CUPS job number in decimal, or "title:{title}"
    std::string printed_device_name;          // the queue
    Geometry printed_geometry;
};

// What the operator confirmed in the print panel.
struct PanelChoice {
    PrintSettings settings;                 // queue, paper, imageable area, orientation, scaling, copies
    std::optional<std::string> printer_id;  // the print system's id of the chosen printer (a queue name), if known
};

class PrintPanel {
public:
    virtual ~PrintPanel() = default;
    // The queue the system prints to by default, if any.
    virtual std::optional<std::string> default_printer() = 0;
    // Shows the panel pre-filled with `current` (or with `printer_name` and
    // its defaults) and waits for the operator. None when cancelled; the text
    // when the panel could not be shown.
    virtual std::expected<std::optional<PanelChoice>, std::string> run(const std::optional<PrintSettings>& current,
                                                                       const std::optional<std::string>& printer_name) = 0;
};

// What the print thread lends one hand-over of a job's sheet.
struct HandoverHooks {
    // Told the print system's job number (the ticket) the moment the job
    // exists, before any of the sheet goes out, so that it is on the job's row
    // whatever happens next; false when it could not be recorded (the
    // hand-over is then given up and the job waits).
    std::function<bool(const std::string& ticket)> created;
    // Whether the program is stopping: a sheet the print system has not
    // answered for is then left to it instead of waited for.
    std::function<bool()> stopping;
    // Told the print system's job number just before the hand-over cancels
    // that job itself (a sheet cut short or held empty, or one it refused),
    // so that the job's row names the cancel as the assistant's own before it
    // goes out; false when that could not be recorded (the job is then not
    // cancelled by the hand-over; an empty one is left to the leftovers' sweep).
    std::function<bool(const std::string& ticket)> withdrawing;
};

// A finished one-page document of the sheet, ready for the spooler.
struct RenderedSheet {
    std::string document;  // the bytes
    std::string format;    // "application/pdf" or "image/pwg-raster"
    double page_w_pt = 0;  // the document's page size
    double page_h_pt = 0;
    std::uint32_t pages = 1;
    // How the photo was laid on the sheet (absent for the calibration sheet).
    // The backend fills ppdPaper, ppdMatchedBy and driverBorderlessScale.
    std::optional<PrintReport> report;
};

class SheetRenderer {
public:
    virtual ~SheetRenderer() = default;
    // Draws the job's photo (job.file_path) onto the binding's sheet.
    // DECODE_FAILED or RENDER_FAILED on failure.
    virtual std::expected<RenderedSheet, PrintError> render_job(const RoleBinding& binding, const Job& job) = 0;
    // Draws the 100 mm calibration bar onto the binding's sheet.
    virtual std::expected<RenderedSheet, PrintError> render_calibration(const RoleBinding& binding) = 0;
};

// A job the print system stopped (processing-stopped): it waits until
// someone restarts or cancels it, while its queue goes on with other jobs.
struct StoppedJob {
    std::uint32_t number = 0;  // the CUPS job number
    std::string title;         // job-name: a sheet of ours is titled with its job's id
    bool operator==(const StoppedJob&) const = default;
};

// What the attention probe finds about a bound queue.
struct QueueProbe {
    std::optional<PrinterAttention> attention;
    // The queue's own state as the binding's health carries it: `ok`, `offline`
    // for a disabled or refusing queue, `missing` for a queue the print system
    // no longer has; none when the probe could not tell.
    std::optional<RoleHealth> queue_health;
    // The queue's stopped jobs, oldest first, when the attention is theirs
    // (code "jobStopped"), so its text can be worded for the routing in force.
    std::vector<StoppedJob> stopped_jobs;
    bool operator==(const QueueProbe&) const = default;
};

// What the print system says of a sheet whose hand-over ended without its
// answer, because the program stopped or crashed meanwhile.
struct InterruptedHandover {
    enum class Kind {
        Silent,    // the print system does not answer: nothing can be settled yet
        Unknown,   // it does not know the recorded job (or the number names another job now)
        Incoming,  // its job lists a document still arriving, none held yet
        Empty,     // its job holds no document and none is coming
        Holds,     // its job has the document, or ended printed or aborted: an accepted sheet
        Canceled,  // its job was cancelled: the assistant's own cancel only when the row records it
        NoJob,     // no number was recorded and no job of that title holds a document
    };
    Kind kind = Kind::Unknown;
    std::string ticket;  // the print system's job (Incoming, Empty, Holds)
    std::string queue;   // the queue that holds it (Holds, Canceled)
    bool operator==(const InterruptedHandover&) const = default;
};

// The title the print system shows for the calibration sheet.
inline constexpr const char* kCalibrationTitle = "Kestrova calibration 100 mm";

class PrintBackend {
public:
    virtual ~PrintBackend() = default;
    // Operations in their fixed order.
    virtual bool is_mock() const = 0;
    virtual std::optional<std::string> platform_notice() const = 0;
    virtual std::expected<std::vector<QueueInfo>, PrintError> list_queues() = 0;
    virtual std::expected<RoleBinding, PrintError> apply_paper_size(Role role, const std::string& queue) = 0;
    // None when the operator cancels.
    virtual std::expected<std::optional<RoleBinding>, PrintError> choose_printer(
        Role role, const std::optional<RoleBinding>& current) = 0;
    virtual std::expected<RoleBinding, PrintError> refresh_binding(const RoleBinding& binding) = 0;
    virtual std::optional<PrinterAttention> printer_attention(const RoleBinding& binding) = 0;
    // The attention and the queue's own state in one look; a backend that
    // cannot read the queue's state gives only the attention.
    virtual QueueProbe probe_queue(const RoleBinding& binding) { return {printer_attention(binding), std::nullopt}; }
    virtual std::expected<PrintOutcome, PrintError> print_job(const RoleBinding& binding, const Job& job,
                                                              const HandoverHooks& hooks = {}) = 0;
    // `title`: the sheet's title (its job's id); a job of that number under
    // another title is not the sheet (Forgotten). Empty: not checked.
    virtual std::expected<SpoolerStatus, PrintError> spooler_job_status(const std::string& queue,
                                                                        const std::string& ticket,
                                                                        const std::string& title = {}) = 0;
    virtual std::expected<PrintOutcome, PrintError> print_calibration_sheet(const RoleBinding& binding) = 0;
    // Cancels the print system's job of a handed-over sheet (a numeric
    // ticket); succeeds only once the print system confirmed it, so the
    // sheet can no longer print.
    virtual std::expected<void, std::string> withdraw_sheet(const std::string& ticket) {
        return std::unexpected("cetakan ini tidak dapat dibatalkan di sistem cetak: " + ticket);
    }
    // The print system's account of a sheet titled `title` whose hand-over was
    // interrupted: its job by the recorded `ticket` (checked by its title),
    // else (no number recorded) the unfinished jobs of that title. Asks
    // nothing of the system's jobs it cannot read: Unknown.
    virtual InterruptedHandover interrupted_handover(const std::optional<std::string>& ticket,
                                                     const std::string& title) {
        (void)ticket;
        (void)title;
        return {};
    }
    // Whether the print system answers at all now, within the probe's limit.
    virtual bool spooler_answers() { return true; }
    // Cancels in the print system the jobs the assistant created and never
    // gave their document (a creation the print system took while it did not
    // answer), when there may be any: `ours` tells a print system's job (its
    // title and number) as one of the assistant's jobs that no stored job
    // records as its sheet. A sheet being handed over, and one whose every
    // byte went out, are never touched.
    virtual void cancel_leftovers(const std::function<bool(const std::string& title, std::uint32_t number)>& ours) {
        (void)ours;
    }
};

}  // namespace kestrova
