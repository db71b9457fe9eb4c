#pragma once
// What became of a sheet handed to the spooler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

inline constexpr const char* kCanceledMessage = "Cetakan dibatalkan";
inline constexpr const char* kAbortedMessage = "Printer membatalkan cetakan ini";
// A sheet told it may already have come out (CUPS held it unasked after a
// crash of its own), then cancelled in CUPS: it is never told cancelled.
inline constexpr const char* kCanceledMayHavePrintedMessage =
    "Cetakan ini mungkin sudah keluar sebelum sisanya dibatalkan di CUPS. Periksa hasil cetak sebelum mencetak ulang.";

struct SpoolerStatus {
    enum class Kind {
        Pending,    // still in the queue
        Completed,  // printed
        Canceled,   // cancelled (message kCanceledMessage)
        Failed,     // aborted by the printer or its driver (message kAbortedMessage)
        Gone,       // in neither list, or a title ticket with no known job number
        NoAnswer,   // a tool or the scheduler failed, or the ticket cannot be read
        Held,       // held in the queue with its document (message: how to release it)
        Empty,      // not finished, yet holding no document (CUPS lost it, e.g. in a restart): it can never
                    // print. A cancelled job is Canceled whatever its document count: only the job's row
                    // says whether the cancel was the assistant's own.
        Forgotten,  // CUPS no longer knows the job: its number is unknown or names another job now
    };
    Kind kind = Kind::NoAnswer;
    std::string message;  // Canceled, Failed, Held and Forgotten only
    // Held: CUPS holds it unasked after a crash of its own, and the sheet may
    // already have come out (held_unasked).
    bool may_have_printed = false;

    static SpoolerStatus pending() { return {Kind::Pending, {}}; }
    static SpoolerStatus completed() { return {Kind::Completed, {}}; }
    static SpoolerStatus canceled() { return {Kind::Canceled, kCanceledMessage}; }
    static SpoolerStatus failed() { return {Kind::Failed, kAbortedMessage}; }
    static SpoolerStatus gone() { return {Kind::Gone, {}}; }
    static SpoolerStatus no_answer() { return {Kind::NoAnswer, {}}; }
    static SpoolerStatus held(std::uint32_t job);
    static SpoolerStatus empty() { return {Kind::Empty, {}}; }
    // CUPS restarted from a control file written before it had the whole
    // document: held though nobody asked, and it may already have printed.
    static SpoolerStatus held_unasked(std::uint32_t job);
    static SpoolerStatus forgotten();
    bool operator==(const SpoolerStatus&) const = default;
};

std::string_view to_text(SpoolerStatus::Kind k);

// Whether a job's `error` is a held text of SpoolerStatus::held or
// held_unasked: it goes once the print system lets the job go on.
bool is_held_note(std::string_view error);

// Reads a job's block in `lpstat -l -W completed -o {queue}` output: its
// "Alerts:" line tells a cancel or an abort when the text says so. None when
// the job is not listed. The scheduler shows the same alert for every
// finished job, so this is only the fallback when the job's IPP state can no
// longer be had.
std::optional<SpoolerStatus> completed_job_outcome(std::string_view queue, std::uint32_t job, std::string_view output);

// The outcome of a finished job from its IPP job-state (7 canceled, 8
// aborted, 9 completed); Pending for the states before those (3 to 6); none
// for anything else.
std::optional<SpoolerStatus> status_from_ipp_state(int job_state);

}  // namespace kestrova
