/*
 * Hands one placed job to the print system and stores what became of it. print_thread gets a
 * PrintTask and calls the backend's print_job with hooks that write the spooler ticket and any
 * withdrawn ticket into the still-spooling row through change_spooling_row. When the role has a
 * binding, it logs a diagnostic block from print_job_block and print_warning_lines. It then sorts
 * the result: an unanswered stop leaves the row untouched; a cut is retried until
 * kMaxHandoverCuts; a refusing or silent queue marks roles and sends the job back to waiting;
 * anything else becomes the final row from handed_over_job. store_print_result writes that row
 * only while it is still in the expected state.
 */
#include "pipeline/print_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/time.h"
#include "pipeline/routing.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/job_log.h"
#include "state/save_job.h"
#include "state/warnings.h"

namespace kestrova {

namespace {

// Signed, so elapsed_ms can subtract two timestamps and clamp a negative difference to 0.
std::int64_t now_i64() { return static_cast<std::int64_t>(now_ms()); }

// A job whose row kept no sender name and whose tablet is no longer paired.
const std::string kUnnamedSender = "Tablet";

// Relative difference against `of`, which must not be 0; the callers test the sheet size first.
// Example: 152 against 148 gives 4 / 148 ≈ 0.027, within.
bool within_5_percent(double v, double of) { return std::abs(v - of) / of <= 0.05; }

// A strip is narrower than 95% of the sheet and about as tall. Example: a 50.8 × 152.4 mm frame on
// a 101.6 × 152.4 mm sheet is below 96.52 mm wide with no height difference, so it counts as a
// strip.
bool is_strip(const Job& job, const Geometry& g) {
    return job.frame_w_mm > 0 && job.frame_w_mm < 0.95 * g.sheet_w_mm &&
           std::abs(job.frame_h_mm - g.sheet_h_mm) <= 0.05 * g.sheet_h_mm;
}

}  // namespace

// The role label in the prefix lets each role's result-storage warning be set and cleared on its
// own by set_prefixed_warning.
std::string result_warning_prefix(Role role) { return fmt::format("Penyimpanan hasil {}: ", role_label(role)); }

std::vector<std::string> print_warning_lines(const Job& job, const Geometry& g,
                                             const std::optional<PrintReport>& report) {
    std::vector<std::string> lines;
    const double fw = job.frame_w_mm, fh = job.frame_h_mm, sw = g.sheet_w_mm, sh = g.sheet_h_mm;
    const bool strip = is_strip(job, g);
    if (strip) {
        lines.push_back(
            fmt::format("Strip layout: a {:.1f} × {:.1f} mm strip centred on the {:.1f} × {:.1f} mm sheet", fw, fh, sw, sh));
    } else {
        // The frame may match the sheet in either orientation. Example: 152 × 102 on 101.6 × 152.4
        // matches the swapped pair. A sheet with a zero side never matches, so it always warns.
        const bool matches = sw > 0 && sh > 0 &&
                             ((within_5_percent(fw, sw) && within_5_percent(fh, sh)) ||
                              (within_5_percent(fw, sh) && within_5_percent(fh, sw)));
        if (!matches)
            lines.push_back(fmt::format("[PRINT WARNING] Frame {:.1f} × {:.1f} mm is not the loaded paper {:.1f} × {:.1f} mm",
                                        fw, fh, sw, sh));
    }
    // trim is how much a fill would cut off. Example: a 101.6 × 152.4 mm sheet and a 4000 × 3000
    // px image give a = 0.0254 and b = 0.0508, so trim = 1 − 0.5 = 50%, which is above 6% and
    // warns.
    if (g.borderless && !strip && sw > 0 && sh > 0 && job.source_w >= 1 && job.source_h >= 1) {
        const double a = sw / job.source_w, b = sh / job.source_h;
        const double trim = 1 - std::min(a, b) / std::max(a, b);
        if (trim > 0.06)
            lines.push_back(fmt::format(
                "[PRINT WARNING] Image {} × {} px is not the paper's shape (a fill would trim {:.0f}%); fitted whole",
                job.source_w, job.source_h, trim * 100));
    }
    // One job is one sheet, so any other page count from the report is flagged. Without a report
    // there is no check.
    if (report && report->pages != 1)
        lines.push_back(fmt::format("[PRINT WARNING] Unexpected pagination detected: {} pages for one sheet", report->pages));
    return lines;
}

std::string print_job_block(const Job& job, const RoleBinding& binding,
                            const std::expected<PrintOutcome, PrintError>& result) {
    const Geometry& g = binding.geometry;
    // A report exists only on a successful result that carried one; every measured line below
    // depends on it.
    const std::optional<PrintReport> report = result ? result->print_report : std::nullopt;
    const std::optional<std::string> layout = job.sender ? job.sender->layout : std::nullopt;
    std::vector<std::string> lines;

    // The tablet that sent the photo: once placed, device_name names the printer's queue.
    const std::string& sender = job.sender_name.empty() ? kUnnamedSender : job.sender_name;
    lines.push_back(fmt::format("[PRINT JOB] job {} · client {} · from {}", escape_log_field(job.id),
                                escape_log_field(job.client_job_id), escape_log_field(sender)));
    lines.push_back(fmt::format("Layout: {}", layout ? escape_log_field(*layout) : "not reported by the sender"));
    // "unknown" stays only when the sender reported no layout.
    std::string duplicate = "unknown";
    if (layout) {
        if (*layout == "NATIVE_SINGLE_STRIP") duplicate = "no — one 2×6 strip";
        else if (*layout == "TWO_STRIPS_ON_4R") duplicate = "yes — two 2×6 strips on one sheet";
        else duplicate = "not a strip";
    }
    lines.push_back(fmt::format("Duplicate: {}", duplicate));
    lines.push_back(fmt::format("Source pixel size: {} × {} px", job.source_w, job.source_h));
    // Example: 1200 px across a 101.6 mm (4 in) frame gives 300 px per inch; an unknown frame
    // width gives 0.
    const double ppi = job.frame_w_mm > 0 ? job.source_w / (job.frame_w_mm / 25.4) : 0.0;
    lines.push_back(fmt::format("Render scale: {:.0f} px per inch across the requested frame; raster {} dpi", ppi,
                                report ? report->raster_dpi : g.dpi_x));
    const std::string intent = escape_log_field(job.output_intent);
    lines.push_back(fmt::format("Expected paper: {:.1f} × {:.1f} mm, {}", job.frame_w_mm, job.frame_h_mm, intent));
    lines.push_back(fmt::format("Expected physical size: {:.1f} × {:.1f} mm", job.frame_w_mm, job.frame_h_mm));
    lines.push_back(fmt::format("Resolved printer paper: {} on {}", escape_log_field(binding.paper_label),
                                escape_log_field(binding.display_name)));
    lines.push_back(fmt::format("Resolved physical size: {:.1f} × {:.1f} mm", g.sheet_w_mm, g.sheet_h_mm));
    lines.push_back(fmt::format("Printable area: {:.1f} × {:.1f} mm, margins {:.1f} / {:.1f} mm, {}", g.printable_w_mm,
                                g.printable_h_mm, g.margin_x_mm, g.margin_y_mm, g.borderless ? "borderless" : "bordered"));
    if (report) {
        const PrintReport& r = *report;
        lines.push_back(fmt::format("PDF page count: {}", r.pages));
        // 72 pt per inch and 25.4 mm per inch; e.g. 288 pt is 101.6 mm.
        lines.push_back(fmt::format("PDF MediaBox: 0 0 {:.2f} {:.2f} pt ({:.1f} × {:.1f} mm)", r.page_w_pt, r.page_h_pt,
                                    r.page_w_pt * 25.4 / 72, r.page_h_pt * 25.4 / 72));
        lines.push_back(fmt::format("Final scale factor: {:.4f} raster px per source px", r.scale));
        lines.push_back(fmt::format(
            "Final render rect: x {:.1f} y {:.1f} w {:.1f} h {:.1f} px in a {} × {} px raster ({}, trims {:.1f}% to fill)",
            r.photo_rect_px[0], r.photo_rect_px[1], r.photo_rect_px[2], r.photo_rect_px[3], r.raster_w_px,
            r.raster_h_px, r.filled ? "filled" : "fitted", r.fill_trim * 100));
    } else {
        lines.emplace_back("PDF page count: not measured on this platform");
        lines.emplace_back("PDF MediaBox: not measured on this platform");
        lines.emplace_back("Final scale factor: not measured on this platform");
        lines.emplace_back("Final render rect: not measured on this platform");
    }
    if (job.sender && (job.sender->bleed_mm || job.sender->offset_x_mm || job.sender->offset_y_mm)) {
        lines.push_back(fmt::format("Bleed: {:.1f} mm, offset {:.1f} / {:.1f} mm — baked into the pixels by the tablet",
                                    job.sender->bleed_mm.value_or(0.0), job.sender->offset_x_mm.value_or(0.0),
                                    job.sender->offset_y_mm.value_or(0.0)));
    } else {
        lines.emplace_back("Bleed: not reported by the sender");
    }
    lines.push_back(fmt::format("Orientation: image {}, paper {}", job.source_w > job.source_h ? "landscape" : "portrait",
                                g.sheet_w_mm > g.sheet_h_mm ? "landscape" : "portrait"));
    lines.push_back(fmt::format("Printer: {} ({})", binding.device_name, role_label(binding.role)));
    std::string entry = "none";
    if (report && report->ppd_paper)
        entry = fmt::format("{} (matched by {})", *report->ppd_paper, report->ppd_matched_by.value_or("?"));
    lines.push_back(fmt::format("Paper matching source: measured by the operating system; driver entry {}", entry));
    if (report && report->driver_borderless_scale) {
        const double s = *report->driver_borderless_scale;
        // The driver scales the whole image by s, and the excess splits over two opposite edges.
        // Example: s = 1.04 gives (0.04) × 50 = 2.0% per edge.
        lines.push_back(fmt::format(
            "Driver borderless scale: {:.2f} (the printer enlarges and crops about {:.1f}% an edge by itself)", s,
            (s - 1) * 50));
    }
    lines.push_back(fmt::format("Result: {}", result ? fmt::format("spoolerAccepted (spooler job {})", result->spooler_ticket)
                                                     : result.error().text()));
    for (auto& w : print_warning_lines(job, g, report)) lines.push_back(std::move(w));

    // Lines are joined with no trailing newline; print_thread adds the timing line and the final
    // newline.
    std::string block;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) block += '\n';
        block += lines[i];
    }
    return block;
}

// Rebuilds the timeline, keeping only the upload and verify times. waited runs from creation to
// the start of the hand-over and handoff from start to now, both clamped at 0 by elapsed_ms.
Job handed_over_job(const Job& job, const std::expected<PrintOutcome, PrintError>& result, std::int64_t start,
                    std::int64_t now) {
    Job j = job;
    JobTimeline t;
    if (job.timeline) {
        t.upload_ms = job.timeline->upload_ms;
        t.verify_ms = job.timeline->verify_ms;
    }
    t.waited_ms = elapsed_ms(start, job.created_at_ms);
    t.handoff_ms = elapsed_ms(now, start);
    j.timeline = t;
    j.finished_at_ms = now;
    if (!result) {
        // An uncertain error may mean the sheet was sent, so it becomes UnknownAfterSend rather
        // than Failed.
        j.state = result.error().uncertain ? JobState::UnknownAfterSend : JobState::Failed;
        j.error = result.error().message;
        // The print system's job that may hold the whole sheet: the leftovers'
        // sweep leaves it alone, after a restart too.
        if (result.error().uncertain) j.spooler_ticket = result.error().spooler_ticket;
        return j;
    }
    // On success the print details come from the outcome, not from the job's earlier values.
    j.state = JobState::SpoolerAccepted;
    j.spooler_ticket = result->spooler_ticket;
    j.printed_device_name = result->printed_device_name;
    j.printed_geometry = result->printed_geometry;
    j.print_report = result->print_report;
    return j;
}

// The job returns to how it waited before placement when that copy exists. The note names the
// refusing queue, or is empty when there is no binding.
Job refused_job_waits_again(const PrintTask& task) {
    Job j = task.unplaced.value_or(task.job);
    j.state = JobState::WaitingPrinter;
    j.route_note = refusing_jobs_note(task.job.role, task.binding ? task.binding->device_name : std::string());
    return j;
}

// The same return to waiting as a refusal, but with the silent-spooler note for the role.
Job unanswered_job_waits_again(const PrintTask& task) {
    Job j = task.unplaced.value_or(task.job);
    j.state = JobState::WaitingPrinter;
    j.route_note = spooler_silent_note(task.job.role);
    return j;
}

// No new note: the job keeps the route note of its unplaced copy.
Job cut_job_waits_again(const PrintTask& task) {
    Job j = task.unplaced.value_or(task.job);
    j.state = JobState::WaitingPrinter;
    return j;
}

// Clears every outcome field and the route note, so the job waits as if it had never been handed
// over.
Job waiting_to_be_handed_over_again(Job job) {
    job.state = JobState::WaitingPrinter;
    job.spooler_ticket.reset();
    job.printed_device_name.reset();
    job.printed_geometry.reset();
    job.print_report.reset();
    job.finished_at_ms.reset();
    job.error.reset();
    job.route_note.reset();
    return job;
}

std::string cut_too_often_message(int cuts, const std::string& detail) {
    return fmt::format("CUPS memutus pengiriman foto ini {} kali berturut-turut, jadi foto ini tidak dicetak. Periksa "
                       "CUPS di komputer ini (systemctl status cups), lalu cetak ulang foto ini dari Antrean. Rincian "
                       "terakhir: {}",
                       cuts, detail);
}

namespace {

// Changes the row (and memory) of a job still spooling; false when it is not
// or the row could not be stored.
bool change_spooling_row(AppState& st, const std::string& job_id, const std::function<void(Job&)>& change) {
    // The transition lock is held across the read, the save and the memory update, so no tick sees
    // the row changed halfway. A poisoned lock gives false.
    auto transition = st.transition.lock();
    if (!transition) return false;
    Job job;
    {
        auto mem = st.state.lock();
        if (!mem) return false;
        auto it = std::find_if((*mem)->jobs.begin(), (*mem)->jobs.end(),
                               [&](const Job& j) { return j.id == job_id && j.state == JobState::Spooling; });
        if (it == (*mem)->jobs.end()) return false;
        job = *it;
    }
    // The copy is changed and saved first; memory changes only after the database has the row, so
    // memory never runs ahead of what is stored.
    change(job);
    if (!save_job(st, job)) return false;
    auto mem = st.state.lock();
    if (!mem) return false;
    // The state is checked again because the state lock was released during the save.
    for (auto& j : (*mem)->jobs.edit())
        if (j.id == job_id && j.state == JobState::Spooling) change(j);
    return true;
}

}  // namespace

bool record_spooler_ticket(AppState& st, const std::string& job_id, const std::string& ticket) {
    return change_spooling_row(st, job_id, [&](Job& j) {
        j.spooler_ticket = ticket;
        // A number CUPS reuses after forgetting jobs in a crash of its own
        // must not carry an earlier cancel of ours.
        j.withdrawn_ticket.reset();
    });
}

bool record_withdrawn_ticket(AppState& st, const std::string& job_id, const std::string& ticket) {
    // Kept on the spooling row so the ticket CUPS was asked to cancel stays known.
    return change_spooling_row(st, job_id, [&](Job& j) { j.withdrawn_ticket = ticket; });
}

namespace {

// Marks every role as not answered: the print system is one for all queues,
// and no tick places a job before the attention probe finds it answering.
void mark_spooler_silent(AppState& st) {
    auto mem = st.state.lock();
    if (!mem) return;
    // Overwrites the attention of every role, whatever it held.
    for (auto& b : (*mem)->roles) b.attention = attention_spooler_silent();
}

// Marks every role bound to the refusing queue as refusing, so that no tick
// places a job there before the attention probe finds the queue accepting.
void mark_queue_refusing(AppState& st, const std::string& queue) {
    auto mem = st.state.lock();
    if (!mem) return;
    for (auto& b : (*mem)->roles)
        if (b.device_name == queue) b.attention = attention_refusing_jobs(queue);
}

}  // namespace

// Runs on its own thread; every exit path stores an outcome, except a stop that came while CUPS
// had not answered.
void print_thread(PrintTask task) {
    AppState& st = *task.state;
    const std::int64_t start = now_i64();
    // This error stays the result when the role had no binding; then no print is tried and nothing
    // is logged.
    std::expected<PrintOutcome, PrintError> result =
        std::unexpected(PrintError::make(kRoleUnavailable, std::string(kNoBindingMessage)));
    if (task.binding) {
        HandoverHooks hooks;
        // The hooks store the ticket in the row as soon as the backend reports it, so the job CUPS
        // holds is named before the outcome is known.
        hooks.created = [&](const std::string& ticket) { return record_spooler_ticket(st, task.job.id, ticket); };
        hooks.withdrawing = [&](const std::string& ticket) {
            return record_withdrawn_ticket(st, task.job.id, ticket);
        };
        // Lets the backend see a stop while it waits on CUPS.
        hooks.stopping = [&] { return st.stopping.load(); };
        result = st.print_backend->print_job(*task.binding, task.job, hooks);
        const std::string record =
            fmt::format("{}\nTiming: waited {} ms before handoff · handoff {} ms",
                        print_job_block(task.job, *task.binding, result), elapsed_ms(start, task.job.created_at_ms),
                        elapsed_ms(now_i64(), start));
        append_job_log(st.data_dir, record);
        write_all(STDERR_FILENO, record + "\n");
    }
    // The stop came while CUPS had not answered for a sheet whose job exists:
    // the row stays in the hand-over, naming that job, and the next start
    // settles it by what CUPS says of it.
    if (!result && result.error().stopped_unanswered) return;
    // A sheet CUPS cut short is handed over again, a few times at most.
    int cuts = 0;
    // Cuts are counted per job id across hand-overs; any outcome other than a cut resets the
    // count.
    if (auto lanes = st.lanes.lock()) {
        auto& counted = (*lanes)->handover_cuts;
        if (!result && result.error().cut) {
            cuts = ++counted[task.job.id];
        } else {
            counted.erase(task.job.id);
        }
    }
    if (!result && result.error().cut && task.binding) {
        // Below the limit the job goes back to waiting, silent-spooler note included when CUPS
        // also did not answer. At the limit the count is dropped and the error becomes a plain
        // failure carrying the last detail.
        if (cuts < kMaxHandoverCuts) {
            if (result.error().unanswered) mark_spooler_silent(st);
            store_print_result(st, result.error().unanswered ? unanswered_job_waits_again(task) : cut_job_waits_again(task),
                               JobState::Spooling);
            return;
        }
        if (auto lanes = st.lanes.lock()) (*lanes)->handover_cuts.erase(task.job.id);
        result = std::unexpected(PrintError::make(kPrintOperationFailed, cut_too_often_message(cuts, result.error().message)));
    }
    // Only with a binding is there a queue name to mark and a role to return the job to.
    if (!result && result.error().code == kQueueNotAccepting && task.binding) {
        mark_queue_refusing(st, task.binding->device_name);
        store_print_result(st, refused_job_waits_again(task), JobState::Spooling);
        return;
    }
    // A silent spooler that did not cut the sheet is also retried, with no count.
    if (!result && result.error().unanswered && task.binding) {
        mark_spooler_silent(st);
        store_print_result(st, unanswered_job_waits_again(task), JobState::Spooling);
        return;
    }
    const std::int64_t now = now_i64();
    Job done = handed_over_job(task.job, result, start, now);
    if (result) {
        // The acceptance time is kept in the lanes only for jobs CUPS accepted.
        if (auto lanes = st.lanes.lock()) (*lanes)->accepted_at[done.id] = now;
    }
    store_print_result(st, done, JobState::Spooling);
}

void store_print_result(AppState& st, const Job& job, JobState expected, std::chrono::milliseconds retry,
                        const std::optional<std::string>& ticket) {
    const std::string prefix = result_warning_prefix(job.role);
    // An explicit ticket overrides the job's own ticket for matching the stored row.
    const std::optional<std::string>& expected_ticket = ticket ? ticket : job.spooler_ticket;
    // For SpoolerAccepted the ticket must match too, so a row handed over again under a new ticket
    // is not overwritten.
    auto still_expected = [&](const Job& j) {
        return j.id == job.id && j.state == expected &&
               (expected != JobState::SpoolerAccepted || j.spooler_ticket == expected_ticket);
    };
    for (;;) {
        // Each attempt: transition lock, then the state check, then the
        // database (the state lock released), then memory.
        auto attempt = [&]() -> std::expected<bool, std::string> {
            auto transition = st.transition.lock();
            if (!transition) return std::unexpected(transition.error());
            {
                auto mem = st.state.lock();
                if (!mem) return std::unexpected(mem.error());
                // The row is gone or has moved on: false, which ends the loop without storing.
                if (std::none_of((*mem)->jobs.begin(), (*mem)->jobs.end(), still_expected)) return false;
            }
            if (auto r = save_job(st, job); !r) return std::unexpected(r.error());
            auto mem = st.state.lock();
            if (!mem) return std::unexpected(mem.error());
            for (auto& j : (*mem)->jobs.edit())
                if (j.id == job.id) j = job;
            return true;
        };
        // Any value, true or false, ends the loop and clears this role's warning.
        if (auto r = attempt()) {
            set_prefixed_warning(st, prefix, std::nullopt);
            return;
        }
        // A poisoned lock or a failed save raises the warning, waits `retry`, and tries again.
        set_prefixed_warning(st, prefix, kResultNotStoredWarning);
        std::this_thread::sleep_for(retry);
    }
}

}  // namespace kestrova
