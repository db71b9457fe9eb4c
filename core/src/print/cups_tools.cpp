#include "print/cups_tools.h"

#include "base/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/files.h"

extern char** environ;

namespace kestrova {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The child's environment: ours, with the three variables the readers rely on replaced.
std::vector<std::string> tool_environment() {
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

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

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

bool valid_queue_name(std::string_view name) {
    if (name.empty() || name.size() > 127 || name.front() == '-') return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == ' ' || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
    }
    return true;
}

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

std::expected<std::string, PrintError> run_cups_tool(const std::string& path, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
    auto start_error = [&](int err) {
        return std::unexpected(PrintError::make(kExecFailed, fmt::format("{}: {}", path, os_error_text(err))));
    };
    // A program that is not there or cannot be run fails here with the
    // system's text, before anything is started.
    if (::access(path.c_str(), X_OK) != 0) return start_error(errno);

    Pipe out, err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return start_error(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, whatever this process ignores.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env_strings = tool_environment();
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return start_error(rc);
    out.close_end(1);
    err.close_end(1);

    // Both pipes are drained together, so a tool that fills one of them never
    // blocks while we wait on the other.
    std::string stdout_bytes, stderr_bytes;
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            timed_out = true;  // cannot wait any more: end the child like a late one
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[16384];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? stdout_bytes : stderr_bytes).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // A tool may close its outputs and still run: the limit holds for its end too.
    int status = 0;
    while (!timed_out) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timed_out)
        return std::unexpected(
            PrintError::make(kExecFailed, fmt::format("{}: tidak selesai dalam {} ms", path, limit.count())));

    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok || !stdout_bytes.empty()) return utf8_lossy(stdout_bytes);
    return std::unexpected(PrintError::make(kExecFailed, std::string(trim(utf8_lossy(stderr_bytes)))));
}

std::expected<std::string, PrintError> run_queue_tool(const std::string& path, const std::string& queue,
                                                      const std::vector<std::string>& args) {
    if (!valid_queue_name(queue)) return std::unexpected(invalid_queue_error(queue));
    return run_cups_tool(path, args);
}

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
        if (in_accept_line) {
            if (!current->accepting) current->reject_reason = std::string(t);
        } else if (!current->enabled) {
            current->reason = std::string(t);
        }
    }
    return queues;
}

std::expected<std::vector<QueueState>, PrintError> queue_states(const CupsToolPaths& tools) {
    auto out = run_cups_tool(tools.lpstat, {"-p", "-a"});
    if (!out) {
        // With no queue at all lpstat fails with this text: that is an empty list.
        if (out.error().message.find("No destinations added") != std::string::npos) return std::vector<QueueState>{};
        return std::unexpected(out.error());
    }
    return parse_queue_states(*out);
}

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

std::vector<QueueListing> list_queues_long(const CupsToolPaths& tools, std::optional<PrintError>* error) {
    auto out = run_cups_tool(tools.lpstat, {"-l", "-p"});
    if (!out) {
        if (out.error().message.find("No destinations added") != std::string::npos) return {};
        if (error) *error = out.error();
        return {};
    }
    return parse_lpstat_long(*out);
}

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

std::optional<std::string> lpoptions_value(const CupsToolPaths& tools, const std::string& queue, std::string_view key) {
    auto out = run_queue_tool(tools.lpoptions, queue, {"-p", queue});
    if (!out) return std::nullopt;
    return parse_lpoptions_value(*out, key);
}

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
