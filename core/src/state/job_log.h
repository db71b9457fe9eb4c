#pragma once
// The job log: logs/print-jobs.log in the data folder, one record for each
// milestone of a print job, for a person to read after the fact. Nothing in
// the program reads it back, and nothing depends on it being written.
//
// A record is "── <local time>\n<text>\n\n". Fields inside a text are joined
// with " · ". Texts that came from a tablet (its job id, names) go through
// escape_log_field first, so they can never start a line of their own and
// fake a record. Each record reaches the file in one write, so records of
// callers writing at the same moment never interleave.
//
// Before each record, a log above 1 MiB is moved aside to print-jobs.1.log
// (replacing the older one), so the two files hold a little over 2 MiB.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/job.h"

namespace kestrova {

inline constexpr std::uint64_t kJobLogRotateBytes = 1'048'576;
inline constexpr std::string_view kLogFieldSeparator = " · ";

// Where a record is written besides the file.
enum class LogEcho { file_only, also_stderr };

// Appends one record; every failure is ignored (a full disk only loses records).
void append_job_log(const std::filesystem::path& data_dir, std::string_view text, LogEcho echo = LogEcho::file_only);

// The whole record as it is written, for a given local time text.
std::string job_log_record(std::string_view local_time, std::string_view text);

// A text from outside made safe for one field of a record: backslash, line
// breaks, tabs and every other control character (C0, DEL, C1, the Unicode
// line and paragraph separators) become visible escapes ("\n", "\x1b",
// "\u{2028}"); bytes that are not UTF-8 become "\xNN". Other text is kept.
std::string escape_log_field(std::string_view text);

// A job state as the log names it: "Queued", "SpoolerAccepted", ...
std::string_view job_state_log_name(JobState state);

// "[PRINT RECEIVED] job {} · client {} · {} bytes · receive {} ms · verify {} ms · {}"
// of a job just stored from an upload.
std::string print_received_record(const Job& job);

}  // namespace kestrova
