/*
 * Builds the records of the job log and appends them to logs/print-jobs.log in the data folder.
 * escape_log_field uses utf8_sequence to walk its input one code point at a time, keeping
 * printable text and escaping the rest. append_job_log builds the whole record and echoes it to
 * stderr before it takes g_log_mutex. Under the mutex it checks the log's size, renames it aside
 * if needed, then opens the file for appending and writes the record.
 */
#include "state/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>

#include "base/files.h"
#include "base/time.h"

namespace kestrova {

namespace {

// Rotation is a check followed by a rename: two writers that both saw a large
// log would otherwise rename twice and push the fresh log over the older
// generation. This leaf mutex covers only the rotation and the append.
std::mutex g_log_mutex;

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when
// the bytes there are not a valid sequence.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // The lead byte gives the length and its payload bits; each continuation byte adds six more.
    // Example: C3 A9 gives n=2 and cp = (0x03 << 6) | 0x29 = 0xE9.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so the loop never reads past the
    // string.
    if (s.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms are refused: C0 80 decodes to 0 with n=2, which is below 0x80.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    // Surrogate halves and values above the Unicode range are not valid UTF-8 even when well
    // formed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string escape_log_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t n = utf8_sequence(text, i, cp);
        // Only the first byte of a bad sequence is escaped and the scan goes on at the next byte,
        // so "\xC3A" becomes "\xc3A" and the A is kept.
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // C0 controls and DEL become two hex digits: ESC gives "\x1b".
                if (cp < 0x20 || cp == 0x7F) {
                    out += fmt::format("\\x{:02x}", cp);
                } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
                    out += fmt::format("\\u{{{:04x}}}", cp);
                } else {
                    // The original bytes are copied unchanged, since the sequence was already
                    // checked to be valid.
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
    return out;
}

std::string_view job_state_log_name(JobState state) {
    switch (state) {
        case JobState::Receiving: return "Receiving";
        case JobState::Queued: return "Queued";
        case JobState::Rendering: return "Rendering";
        case JobState::Spooling: return "Spooling";
        case JobState::SpoolerAccepted: return "SpoolerAccepted";
        case JobState::Completed: return "Completed";
        case JobState::Rejected: return "Rejected";
        case JobState::Failed: return "Failed";
        case JobState::UnknownAfterSend: return "UnknownAfterSend";
        case JobState::Canceled: return "Canceled";
        case JobState::WaitingPrinter: return "WaitingPrinter";
    }
    return "Unknown";
}

std::string print_received_record(const Job& job) {
    std::int64_t upload = 0, verify = 0;
    if (job.timeline) {
        upload = job.timeline->upload_ms.value_or(0);
        verify = job.timeline->verify_ms.value_or(0);
    }
    // {0} is the separator, reused between fields; a job without a timeline, or a missing time,
    // logs 0 ms.
    return fmt::format("[PRINT RECEIVED] job {1}{0}client {2}{0}{3} bytes{0}receive {4} ms{0}verify {5} ms{0}{6}",
                       kLogFieldSeparator, escape_log_field(job.id), escape_log_field(job.client_job_id), job.bytes,
                       upload, verify, job_state_log_name(job.state));
}

std::string job_log_record(std::string_view local_time, std::string_view text) {
    std::string out;
    out.reserve(local_time.size() + text.size() + 16);
    out += "── ";
    out += local_time;
    out += '\n';
    out += text;
    out += "\n\n";
    return out;
}

void append_job_log(const std::filesystem::path& data_dir, std::string_view text, LogEcho echo) {
    // The time is taken when the call starts, before the lock, so a record that waited on the lock
    // can carry an earlier time than the one written before it.
    const std::string record = job_log_record(local_time_text(now_ms(), "%Y-%m-%d %H:%M:%S"), text);
    if (echo == LogEcho::also_stderr) write_all(STDERR_FILENO, record);

    const auto dir = data_dir / "logs";
    const auto log = dir / "print-jobs.log";
    std::error_code ec;
    // A failure here is ignored; it only shows up as the open below failing, which drops the
    // record.
    std::filesystem::create_directories(dir, ec);

    std::lock_guard guard(g_log_mutex);
    struct stat st {};
    // Only a regular file strictly larger than the limit is renamed; rename replaces any older
    // print-jobs.1.log, and a failed rename leaves the log growing.
    if (::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > kJobLogRotateBytes)
        (void)::rename(log.c_str(), (dir / "print-jobs.1.log").c_str());

    // The open comes after the rotation check, so a record that triggered rotation lands in the
    // new file; O_APPEND puts each write at the current end.
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return;
    write_all(fd.get(), record);
}

}  // namespace kestrova
