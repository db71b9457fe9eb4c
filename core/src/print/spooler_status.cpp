/*
 * Names the spooler status kinds, builds the held texts, and decides a finished job's outcome. The
 * outcome comes either from its IPP job-state or, as a fallback, from its block in lpstat's
 * completed-jobs listing. Both held texts begin with the same lead, so is_held_note can recognise
 * either one by that prefix alone.
 */
#include "print/spooler_status.h"

#include "print/cups_tools.h"
#include "print/print_error.h"

#include <fmt/format.h>

namespace kestrova {

std::string_view to_text(SpoolerStatus::Kind k) {
    switch (k) {
        case SpoolerStatus::Kind::Pending: return "Pending";
        case SpoolerStatus::Kind::Completed: return "Completed";
        case SpoolerStatus::Kind::Canceled: return "Canceled";
        case SpoolerStatus::Kind::Failed: return "Failed";
        case SpoolerStatus::Kind::Gone: return "Gone";
        case SpoolerStatus::Kind::NoAnswer: return "NoAnswer";
        case SpoolerStatus::Kind::Held: return "Held";
        case SpoolerStatus::Kind::Empty: return "Empty";
        case SpoolerStatus::Kind::Forgotten: return "Forgotten";
    }
    // Reached only for a value outside the listed enumerators.
    return "NoAnswer";
}

namespace {
// How every held text begins, whichever job it names.
constexpr std::string_view kHeldLead = "CUPS menahan cetakan ini di antrean printer";
}  // namespace

// The job number appears three times: once in the text and once in each of the two commands.
SpoolerStatus SpoolerStatus::held(std::uint32_t job) {
    return {Kind::Held,
            fmt::format("{} (nomor {}); cetakan keluar setelah dilepas di halaman CUPS http://localhost:631/jobs atau "
                        "dengan perintah lp -i {} -H resume, atau batalkan dengan cancel {}.",
                        kHeldLead, job, job, job)};
}

// Marked may_have_printed, unlike held, so the caller can warn before the job is released.
SpoolerStatus SpoolerStatus::held_unasked(std::uint32_t job) {
    // The killed scheduler's filter may still be printing it: whether it came
    // out can be judged only once the printer has stopped.
    return {Kind::Held,
            fmt::format("{} (nomor {}) tanpa diminta, setelah CUPS berhenti mendadak; cetakan ini mungkin sudah keluar "
                        "atau masih sedang dicetak. Tunggu sampai printer berhenti mencetak, lalu periksa: bila belum "
                        "tercetak, lepas di halaman CUPS http://localhost:631/jobs atau dengan perintah lp -i {} -H "
                        "resume; bila sudah, batalkan dengan cancel {}.",
                        kHeldLead, job, job, job),
            true};
}

SpoolerStatus SpoolerStatus::forgotten() { return {Kind::Forgotten, kSpoolerForgotMessage}; }

// When the error is shorter than the lead, substr returns the whole error, which cannot equal the
// lead, so short texts are never held notes.
bool is_held_note(std::string_view error) { return error.substr(0, kHeldLead.size()) == kHeldLead; }

// A job's block starts at the line beginning with "{queue}-{job} ", with or without indentation,
// and ends at its Alerts line or at the next job's header line.
std::optional<SpoolerStatus> completed_job_outcome(std::string_view queue, std::uint32_t job, std::string_view output) {
    // The trailing blank keeps job 42 from matching the line of job 420.
    const std::string key = std::string(queue) + "-" + std::to_string(job) + " ";
    const std::string next_job = std::string(queue) + "-";
    bool open = false;
    for (auto line : split_lines(output)) {
        auto lead = line;
        while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
        if (!open) {
            if (line.substr(0, key.size()) == key || lead.substr(0, key.size()) == key) open = true;
            continue;
        }
        auto t = trim(line);
        // Cancellation is checked before abortion, in both spellings; any other alert text counts
        // as completed.
        if (t.substr(0, 8) == "Alerts: ") {
            auto rest = trim(t.substr(8));
            if (rest.find("canceled") != std::string_view::npos || rest.find("cancelled") != std::string_view::npos)
                return SpoolerStatus::canceled();
            if (rest.find("aborted") != std::string_view::npos) return SpoolerStatus::failed();
            return SpoolerStatus::completed();
        }
        // Another job's header line, reached before any Alerts line, closes the block as
        // completed.
        if (line.substr(0, next_job.size()) == next_job) return SpoolerStatus::completed();
    }
    // A block that runs to the end of the output without an Alerts line also counts as completed.
    if (open) return SpoolerStatus::completed();
    return std::nullopt;
}

std::optional<SpoolerStatus> status_from_ipp_state(int job_state) {
    // States 3 to 6, held included, are still unfinished and map to Pending; any other value, such
    // as 1 or 2, gives no status.
    switch (job_state) {
        case 3:  // pending
        case 4:  // held
        case 5:  // processing
        case 6:  // processing-stopped
            return SpoolerStatus::pending();
        case 7: return SpoolerStatus::canceled();
        case 8: return SpoolerStatus::failed();
        case 9: return SpoolerStatus::completed();
        default: return std::nullopt;
    }
}

}  // namespace kestrova
