#pragma once
// The CUPS command-line tools and the readers of their output.
//
// Every tool runs by its absolute path with an argument array (never a
// shell), stdin from /dev/null, both output pipes drained while it runs, and
// a time limit. The environment is the process's own with SOFTWARE, LC_ALL
// and LANG replaced, so the tools print the English keywords the readers
// below expect.
//
// A queue name is checked (valid_queue_name) before it becomes an argument:
// a name that could be read as an option or that carries characters CUPS
// never allows in a queue name is refused as if the tool had failed.
//
// The readers are plain text functions: output that does not have the
// expected form gives empty lists or none, never a failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

#include "print/print_error.h"

namespace kestrova {

// How long one tool call may take before it is killed. A scheduler that is
// stopped (not dead) accepts the tools' connections and never answers them:
// they would wait for minutes on their own.
inline constexpr std::chrono::milliseconds kCupsToolTimeout{15000};
// How long the 2-second probe of a bound queue waits for the scheduler. On
// this computer's own CUPS the probe takes a few ms; a scheduler silent this
// long is told as not answering, so that printers and tablets learn it within
// seconds rather than after the full tool limit.
inline constexpr std::chrono::milliseconds kCupsProbeTimeout{3000};

// Where the tools live, and how long each call may take. The backend takes
// them as a value so that tests can point one of them at a program that does
// not exist, or wait less for a scheduler that does not answer.
struct CupsToolPaths {
    std::string lpstat = "/usr/bin/lpstat";
    std::string lpq = "/usr/bin/lpq";
    std::string lpoptions = "/usr/bin/lpoptions";
    std::chrono::milliseconds limit = kCupsToolTimeout;
    // The probe's lpstat, and the direct question to the scheduler that
    // tells a removed queue from a scheduler that is not running.
    std::chrono::milliseconds probe_limit = kCupsProbeTimeout;
};

// Runs a tool. Exit 0, or any output on stdout whatever the exit status, gives
// stdout (invalid UTF-8 replaced by U+FFFD, not trimmed). A tool that cannot
// start gives EXEC_FAILED "{path}: {os error}"; one that fails with empty
// stdout gives EXEC_FAILED with its stderr, trimmed; one that outlives the
// limit is killed and gives EXEC_FAILED "{path}: tidak selesai dalam {} ms".
// Whether a tool's failure is that it outlived its limit (the scheduler held it).
bool tool_timed_out(const PrintError& error);

std::expected<std::string, PrintError> run_cups_tool(const std::string& path, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit = kCupsToolTimeout);

// A queue name that may reach a command line or a path: 1 to 127 bytes, no
// control characters, no blank, none of / \ ? ' " #, and no leading "-".
bool valid_queue_name(std::string_view name);
// EXEC_FAILED for a refused name (the callers treat it like a failing tool).
PrintError invalid_queue_error(std::string_view name);

// White space (blank, tab, CR, LF, FF, VT) removed at both ends.
std::string_view trim(std::string_view s);
// The white-space-separated words of a text.
std::vector<std::string_view> split_words(std::string_view s);
// The lines of a text ("\n", a "\r" before it removed).
std::vector<std::string_view> split_lines(std::string_view s);

// An unsigned 32-bit decimal: an optional leading "+", then only digits, no
// overflow. "", "+", "-1", "12a" and "4294967296" give none.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// One queue as `lpstat -p -a` reports it.
struct QueueState {
    std::string name;
    bool enabled = true;
    std::string reason;  // empty unless the queue is disabled and a reason line follows
                         // (not lpstat's own "reason unknown")
    bool accepting = true;       // false: the queue refuses new jobs (cupsreject)
    std::string reject_reason;   // the line under "not accepting requests", if any
                                 // (not lpstat's own "reason unknown")
    bool operator==(const QueueState&) const = default;
};

// One queue as `lpstat -l -p` reports it.
struct QueueListing {
    std::string name;
    std::string description;
    bool operator==(const QueueListing&) const = default;
};

// The reader of `lpstat -p -a`: the "printer ..." lines, then the
// "<queue> accepting requests since ..." / "<queue> not accepting requests
// since ..." lines, each with its indented message line.
std::vector<QueueState> parse_queue_states(std::string_view output);
// Runs `lpstat -p -a` and reads it. "No destinations added" (no queue at all)
// gives an empty list.
std::expected<std::vector<QueueState>, PrintError> queue_states(const CupsToolPaths& tools);

// The reader of `lpstat -l -p`.
std::vector<QueueListing> parse_lpstat_long(std::string_view output);
// Runs `lpstat -l -p`; a failing tool gives an empty list (and its error in
// `error`, when asked). "No destinations added" is an empty list, not a failure.
std::vector<QueueListing> list_queues_long(const CupsToolPaths& tools, std::optional<PrintError>* error = nullptr);

// The value of `key` in the output of `lpoptions -p {queue}`: the rest of the
// first word beginning with "{key}=", apostrophes removed at both ends.
std::optional<std::string> parse_lpoptions_value(std::string_view output, std::string_view key);
// Runs `lpoptions -p {queue}` and reads `key`; none for a failing tool or a refused name.
std::optional<std::string> lpoptions_value(const CupsToolPaths& tools, const std::string& queue, std::string_view key);

// CUPS job numbers of `queue` in the output of an `lpstat -o` form: every line
// whose first word is "{queue}-{number}" with nothing after the number.
std::vector<std::uint32_t> parse_job_ids(std::string_view queue, std::string_view output);

// The job number of the first job in `lpq -P {queue} -l` output whose title
// line matches `title`; the title may appear cut to 39 characters or after a
// "N copies of" prefix.
std::optional<std::uint32_t> find_lpq_job_by_title(std::string_view output, std::string_view title);

// Runs a tool whose argument list holds a queue name, checking the name first.
std::expected<std::string, PrintError> run_queue_tool(const std::string& path, const std::string& queue,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit = kCupsToolTimeout);

}  // namespace kestrova
