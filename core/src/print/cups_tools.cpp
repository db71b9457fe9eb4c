/*
 * Runs the CUPS command-line tools as child processes and reads their text output into queue
 * states, queue listings, option values, job numbers and a job found by its title. run_cups_tool
 * builds the argument list, starts the tool with tool_environment under a time limit, and turns a
 * timeout, a failed start or an empty failing run into a kExecFailed PrintError. tool_timed_out
 * recognises the timeout by the message run_cups_tool wrote, and run_queue_tool checks a queue
 * name before anything runs. The parsers take the output as plain text, and the views that
 * split_words and split_lines return point into the text they were given.
 */
#include "print/cups_tools.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"

// The process environment that tool_environment copies for each child.
extern char** environ;

namespace kestrova {

namespace {

// What lpstat writes under a queue stopped or refusing jobs with an empty
// reason (also once a reason given earlier was cleared).
constexpr std::string_view kNoReason = "reason unknown";

// The same six bytes that isspace accepts in the C locale, with no dependence on the current
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The child's environment: ours, with the three variables the readers rely on replaced.
std::vector<std::string> tool_environment() {
    // Each prefix ends with '=', so only those exact names are dropped: "LANG=" does not drop
    // "LANGUAGE=...". An English locale keeps texts that the readers match, such as "No
    // destinations added", in English.
    static constexpr std::string_view kReplaced[] = {"SOFTWARE=", "LC_ALL=", "LANG="};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        bool replaced = false;
        for (auto r : kReplaced) replaced = replaced || starts_with(v, r);
        if (!replaced) env.emplace_back(v);
    }
    env.emplace_back("SOFTWARE=Kestrova-Assistant");
    env.emplace_back("LC_ALL=en_US.UTF-8");
    env.emplace_back("LANG=en_US.UTF-8");
    return env;
}

// The marker that tool_timed_out looks for, so that message format and that check must change
// together.
constexpr std::string_view kTimedOutText = ": tidak selesai dalam ";

// Only ASCII whitespace counts; any code point at or above 0x80 is kept, so the narrowing cast
// never sees such a value.
bool u32_space(char32_t c) { return c < 0x80 && is_space(static_cast<char>(c)); }

std::u32string_view u32_trim(std::u32string_view s) {
    while (!s.empty() && u32_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && u32_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Runs of whitespace separate the words, and leading or trailing runs give no empty word: "  a  b
// " gives {"a", "b"}.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// A final newline adds no empty line, but empty lines inside the text are kept, and one trailing
// '\r' is dropped: "a\r\n\nb\n" gives {"a", "", "b"}; empty text gives none.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    while (!s.empty()) {
        auto nl = s.find('\n');
        auto line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return lines;
}


// Accepts one leading '+', leading zeros and digits only. The 64-bit total is checked after every
// digit, so "4294967295" passes while "4294967296" and a lone "+" give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Refuses an empty name, one longer than 127 bytes, one starting with '-' (a tool would read it as
// an option), control bytes, and the listed punctuation; bytes at or above 0x80 are allowed.
bool valid_queue_name(std::string_view name) {
    if (name.empty() || name.size() > 127 || name.front() == '-') return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == ' ' || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
    }
    return true;
}

// Each control byte left after the lossy UTF-8 conversion is written as \xNN, so a tab shows as
// "\x09".
PrintError invalid_queue_error(std::string_view name) {
    // The name is shown escaped: it may hold control characters.
    std::string shown;
    for (char ch : utf8_lossy(name)) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            shown += fmt::format("\\x{:02x}", c);
        else
            shown += ch;
    }
    return PrintError::make(kExecFailed, fmt::format("Nama antrean tidak sah: \"{}\"", shown));
}

// The path is also passed as argv[0]. A run that writes anything to stdout is returned as output
// even when it exits nonzero; only a nonzero exit with no stdout fails, carrying the trimmed
// stderr text.
std::expected<std::string, PrintError> run_cups_tool(const std::string& path, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    const auto env = tool_environment();
    auto ran = run_program(argv, limit, &env);
    if (!ran) {
        if (ran.error().kind == ProgramError::Kind::TimedOut)
            return std::unexpected(
                PrintError::make(kExecFailed, fmt::format("{}{}{} ms", path, kTimedOutText, limit.count())));
        return std::unexpected(PrintError::make(kExecFailed, fmt::format("{}: {}", path, os_error_text(ran.error().err))));
    }
    if (ran->exited_zero() || !ran->out.empty()) return utf8_lossy(ran->out);
    return std::unexpected(PrintError::make(kExecFailed, std::string(trim(utf8_lossy(ran->err)))));
}

// Matches only the message built for a TimedOut run: kExecFailed, the marker, and a closing " ms".
bool tool_timed_out(const PrintError& error) {
    return error.code == kExecFailed && error.message.find(kTimedOutText) != std::string::npos &&
           error.message.ends_with(" ms");
}

// The queue is only checked here; the caller must still put it into args itself, as
// lpoptions_value does.
std::expected<std::string, PrintError> run_queue_tool(const std::string& path, const std::string& queue,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit) {
    if (!valid_queue_name(queue)) return std::unexpected(invalid_queue_error(queue));
    return run_cups_tool(path, args, limit);
}

// Header lines "printer X ..." create entries, and "X accepting requests" or "X not accepting
// requests" update an entry already listed; an accept line for an unlisted queue is ignored and
// leaves no current queue. Only the first non-blank indented line after a header is taken as its
// message, and "reason unknown" is dropped.
std::vector<QueueState> parse_queue_states(std::string_view output) {
    std::vector<QueueState> queues;
    // The queue whose indented message line may follow, and which of its two
    // lines that message belongs to.
    QueueState* current = nullptr;
    bool in_accept_line = false;
    bool message_taken = false;
    for (auto line : split_lines(output)) {
        const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
        if (!indented) {
            // current is cleared before any push_back and set again only after one, so it never
            // points into storage that the vector has moved.
            current = nullptr;
            message_taken = false;
            // "<queue> accepting requests since ..." / "<queue> not accepting
            // requests since ...": read first, since a queue may be named "printer".
            auto words = split_words(line);
            bool accepts = words.size() >= 3 && words[1] == "accepting" && words[2] == "requests";
            bool refuses = words.size() >= 4 && words[1] == "not" && words[2] == "accepting" && words[3] == "requests";
            if (accepts || refuses) {
                for (auto& q : queues) {
                    if (q.name != words[0]) continue;
                    q.accepting = accepts;
                    current = &q;
                    in_accept_line = true;
                    break;
                }
                continue;
            }
            if (starts_with(line, "printer ")) {
                auto rest = line.substr(8);
                QueueState q;
                q.name = words.size() > 1 ? std::string(words[1]) : std::string();
                // A queue counts as enabled unless its header line contains "disabled".
                q.enabled = rest.find("disabled") == std::string_view::npos;
                queues.push_back(std::move(q));
                current = &queues.back();
                in_accept_line = false;
            }
            continue;
        }
        auto t = trim(line);
        if (!current || t.empty() || message_taken) continue;
        message_taken = true;
        if (t == kNoReason) continue;
        // The message becomes reject_reason only when the queue refuses jobs, and reason only when
        // it is disabled; otherwise it is discarded.
        if (in_accept_line) {
            if (!current->accepting) current->reject_reason = std::string(t);
        } else if (!current->enabled) {
            current->reason = std::string(t);
        }
    }
    return queues;
}

std::expected<std::vector<QueueState>, PrintError> queue_states(const CupsToolPaths& tools) {
    auto out = run_cups_tool(tools.lpstat, {"-p", "-a"}, tools.limit);
    if (!out) {
        // With no queue at all lpstat fails with this text: that is an empty list.
        if (out.error().message.find("No destinations added") != std::string::npos) return std::vector<QueueState>{};
        return std::unexpected(out.error());
    }
    return parse_queue_states(*out);
}

// The description defaults to the queue's name, and only the first "Description:" line after each
// header replaces it. The 12 skipped characters are that label, so "Description: Lobby" gives
// "Lobby".
std::vector<QueueListing> parse_lpstat_long(std::string_view output) {
    std::vector<QueueListing> queues;
    bool open = false;  // a queue is being read and has no description yet
    for (auto line : split_lines(output)) {
        if (starts_with(line, "printer ")) {
            auto words = split_words(line.substr(8));
            QueueListing q;
            q.name = words.empty() ? std::string() : std::string(words.front());
            q.description = q.name;
            queues.push_back(std::move(q));
            open = true;
            continue;
        }
        auto t = trim(line);
        if (open && starts_with(t, "Description:")) {
            queues.back().description = std::string(trim(t.substr(12)));
            open = false;
        }
    }
    return queues;
}

// Every failure gives an empty list; the error is stored only when error is non-null and the
// failure is not the no-queue text.
std::vector<QueueListing> list_queues_long(const CupsToolPaths& tools, std::optional<PrintError>* error) {
    auto out = run_cups_tool(tools.lpstat, {"-l", "-p"}, tools.limit);
    if (!out) {
        if (out.error().message.find("No destinations added") != std::string::npos) return {};
        if (error) *error = out.error();
        return {};
    }
    return parse_lpstat_long(*out);
}

// The first whitespace-separated word starting with "key=" wins, with single quotes stripped from
// both ends: for key "sides", "media=A4 sides='one-sided'" gives "one-sided".
std::optional<std::string> parse_lpoptions_value(std::string_view output, std::string_view key) {
    std::string prefix = std::string(key) + "=";
    for (auto word : split_words(output)) {
        if (!starts_with(word, prefix)) continue;
        auto v = word.substr(prefix.size());
        while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
        while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
        return std::string(v);
    }
    return std::nullopt;
}

// An invalid queue name, a failed run and a missing key all give none alike.
std::optional<std::string> lpoptions_value(const CupsToolPaths& tools, const std::string& queue, std::string_view key) {
    auto out = run_queue_tool(tools.lpoptions, queue, {"-p", queue}, tools.limit);
    if (!out) return std::nullopt;
    return parse_lpoptions_value(*out, key);
}

// For queue "Lobby", the word "Lobby-42" gives 42, while "Lobby-2-7" (a job of a queue named
// "Lobby-2") fails parse_u32 and is skipped.
std::vector<std::uint32_t> parse_job_ids(std::string_view queue, std::string_view output) {
    std::string prefix = std::string(queue) + "-";
    std::vector<std::uint32_t> ids;
    for (auto line : split_lines(output)) {
        auto words = split_words(line);
        if (words.empty() || !starts_with(words.front(), prefix)) continue;
        if (auto n = parse_u32(words.front().substr(prefix.size()))) ids.push_back(*n);
    }
    return ids;
}

// A line holding "[job N" makes N the candidate, and only the first number after the first such
// marker is read. The first non-blank line after it is then compared with the title, and that line
// alone decides: a match returns N, anything else drops the candidate. Everything is compared in
// code points, so the cuts count characters, not bytes.
std::optional<std::uint32_t> find_lpq_job_by_title(std::string_view output, std::string_view title_bytes) {
    const std::u32string title = utf8_to_u32(title_bytes);
    std::optional<std::uint32_t> candidate;
    for (auto raw : split_lines(output)) {
        if (auto at = raw.find("[job "); at != std::string_view::npos) {
            auto part = raw.substr(at + 5);
            if (auto second = part.find("[job "); second != std::string_view::npos) part = part.substr(0, second);
            auto words = split_words(part);
            if (!words.empty()) {
                if (auto n = parse_u32(words.front())) {
                    candidate = n;
                    continue;
                }
            }
        }
        if (!candidate) continue;
        const std::u32string line = utf8_to_u32(raw);
        auto l = u32_trim(line);
        if (l.empty()) continue;

        bool match = false;
        // 1. The line holds the title, cut to the line's length.
        auto cut = std::u32string_view(title).substr(0, l.size());
        if (l.find(cut) != std::u32string_view::npos) match = true;
        // 2. The title holds the whole line.
        if (!match && title.find(l) != std::u32string::npos) match = true;
        // 3. lpq shows at most 39 characters of the title column, possibly
        //    after "N copies of ": find the title's start in them.
        if (!match && title.size() >= 8) {
            // For example, with title "order-0042-photo" and line "2 copies of order-0042-ph", the
            // first eight characters "order-00" are found, and "order-0042-ph" is a prefix of the
            // title, so the lines match.
            std::u32string_view head(line);
            while (!head.empty() && u32_space(head.front())) head.remove_prefix(1);
            head = head.substr(0, 39);
            while (!head.empty() && u32_space(head.back())) head.remove_suffix(1);
            auto first8 = std::u32string_view(title).substr(0, 8);
            if (auto at = head.find(first8); at != std::u32string_view::npos) {
                auto shown = head.substr(at);
                std::u32string_view t(title);
                match = t.substr(0, shown.size()) == shown || shown.substr(0, t.size()) == t;
            }
        }
        if (match) return candidate;
        candidate.reset();
    }
    return std::nullopt;
}

}  // namespace kestrova
