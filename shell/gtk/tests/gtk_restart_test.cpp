// The real program (needs a display and TCP port 47115: scripts/smoke runs it
// under Xvfb with openbox) when what it runs on goes wrong: its console's
// page processes killed as they start, its guardian stopped, killed or sent
// stop signals in any order, and scripts/run ended by Ctrl-C in its
// terminal. WebKit ends the process hosting a page whose process dies before
// it told its id; the guardian starts the assistant again, without its
// console once the console keeps ending, and printing and the tablets go on.
// Also: the console's notices speak the language its page last told, across
// a restart, before the page has said a word.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pty.h>
#include <sqlite3.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtk_shell.h"
#include "test_pages.h"
#include "image/test_images.h"
#include "json/json.h"
#include "pipeline/role_config.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/instance_lock.h"
#include "support/cupsd.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

extern char** environ;

// Whether the process `pid` shows a window titled `title` (x11_windows.cpp).
bool shows_window(pid_t pid, const char* title);

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kPort = 47115;

// ---- processes ----

// A file of /proc; empty once its process is gone (a read then fails, which
// the streams would throw).
std::string read_proc_file(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string read_proc(pid_t pid, const char* what) {
    return read_proc_file("/proc/" + std::to_string(pid) + "/" + what);
}

// A process's state letter ('T' stopped, 'Z' ended and not yet waited for),
// and its parent; 0 once it is gone.
char state_of(pid_t pid, pid_t* parent = nullptr) {
    const std::string stat = read_proc(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    if (parent) std::istringstream(stat.substr(close + 3)) >> *parent;
    return stat[close + 2];
}

// The children of `pid` (of each of its threads).
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::istringstream in(read_proc_file(it->path() / "children"));
        for (pid_t c; in >> c;) out.push_back(c);
    }
    return out;
}

// Every process under `root` (children of each of its threads, and theirs).
std::set<pid_t> descendants(pid_t root) {
    std::set<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children(p))
            if (out.insert(c).second) todo.push_back(c);
    }
    return out;
}

bool is_page_process(pid_t pid) { return read_proc(pid, "comm").starts_with("WebKitWebProces"); }

// The page processes under this process.
std::set<pid_t> page_processes() {
    std::set<pid_t> out;
    for (pid_t p : descendants(::getpid()))
        if (is_page_process(p)) out.insert(p);
    return out;
}

// A process that is gone: no longer there, or a zombie of ours, reaped here.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    pid_t parent = 0;
    const char state = state_of(pid, &parent);
    if (state == 0) return true;
    if (state != 'Z') return false;
    return parent == ::getpid() ? ::waitpid(pid, nullptr, WNOHANG) == pid : false;
}

// Waits until `done`, or until a bound no machine needs; answers `done()`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Notes every process it sees under `root` for as long as it lives and, when
// asked to, kills each page process there the moment it shows.
class Watch {
public:
    enum class Pages { Left, Killed };
    explicit Watch(pid_t root, Pages pages = Pages::Left)
        : thread_([this, root, pages] {
              while (!done_) {
                  for (pid_t p : descendants(root)) {
                      std::lock_guard lock(mutex_);
                      seen_.insert(p);
                      // Looked at each time until it is one: a process seen
                      // between its fork and its exec is not one yet.
                      if (pages == Pages::Killed && !killed_.contains(p) && is_page_process(p) &&
                          ::kill(p, SIGKILL) == 0)
                          killed_.insert(p);
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~Watch() {
        done_ = true;
        thread_.join();
    }
    int kills() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(killed_.size());
    }
    // The processes seen that are still there (reaped here once ended, as
    // the subreaper they were handed to), after waiting for them to go.
    std::set<pid_t> left() {
        std::set<pid_t> seen;
        {
            std::lock_guard lock(mutex_);
            seen = seen_;
        }
        std::set<pid_t> out;
        eventually([&] {
            out.clear();
            for (pid_t p : seen)
                if (!gone(p)) out.insert(p);
            return out.empty();
        }, 60s);
        return out;
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::set<pid_t> seen_, killed_;
    std::thread thread_;
};

std::string describe_left(const std::set<pid_t>& left) {
    if (left.empty()) return "none";
    return std::to_string(left.size()) + ", e.g. " + std::to_string(*left.begin()) + " " +
           read_proc(*left.begin(), "comm");
}

// Nothing of what `watch` saw is left, once it had time to go.
void expect_none_left(Watch& watch) {
    const auto left = watch.left();
    EXPECT_TRUE(left.empty()) << "processes of the program are left: " << describe_left(left);
}

// Whether `pid` handles SIGTERM, SIGINT and SIGHUP (its handlers are set).
bool handles_stop_signals(pid_t pid) {
    std::istringstream in(read_proc(pid, "status"));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            if (!(caught & (1ull << (s - 1)))) return false;
        return true;
    }
    return false;
}

// ---- the tablet side ----

// The assistant's id on the tablet port; none while nothing answers there.
std::optional<std::string> assistant_answering() {
    auto r = kestrova::testing::request(kPort, "GET", "/v1/status");
    if (!r || r->status != 200) return std::nullopt;
    auto body = json::parse(r->body);
    const json::Value* id = body ? body->find("assistantId") : nullptr;
    return id && id->type == json::Value::Type::String ? std::optional(id->string) : std::nullopt;
}

// Asks the tablet port every 50 ms and keeps the longest time it went
// unanswered (from the start, between two answers, and up to the last look).
class StatusProbe {
public:
    explicit StatusProbe(std::string assistant_id)
        : id_(std::move(assistant_id)), last_(Clock::now()), thread_([this] {
              while (!done_) {
                  const bool ours = assistant_answering() == id_;
                  const auto now = Clock::now();
                  std::lock_guard lock(mutex_);
                  longest_ = std::max(longest_, now - last_);
                  if (ours) {
                      last_ = now;
                      ++answers_;
                  }
                  std::this_thread::sleep_for(50ms);
              }
          }) {}
    ~StatusProbe() {
        done_ = true;
        thread_.join();
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    Clock::duration longest_silence() {
        std::lock_guard lock(mutex_);
        return longest_;
    }

private:
    std::string id_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    Clock::time_point last_;
    Clock::duration longest_{};
    int answers_ = 0;
    std::thread thread_;
};

// A booth tablet paired with the assistant.
class Tablet {
public:
    bool pair() {
        auto reg =
            kestrova::testing::request(kPort, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                                       R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
        if (!reg || reg->status != 200) return false;
        auto body = json::parse(reg->body);
        const json::Value* token = body ? body->find("token") : nullptr;
        if (!token || token->type != json::Value::Type::String) return false;
        token_ = token->string;
        return true;
    }
    // Uploads a photo to print on a 4x6 in sheet; the job's id, or empty when
    // it was not taken (nothing answered, or the answer was cut off).
    std::string upload(const std::string& client_job_id, const std::string& jpeg) {
        const std::string boundary = "kv-restart";
        const std::string body =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"clientJobId\":\"" +
            client_job_id +
            "\",\"copies\":1,\"frameWMm\":101.6,\"frameHMm\":152.4,\"outputIntent\":\"print\"}\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\nContent-Type: "
            "image/jpeg\r\n\r\n" +
            jpeg + "\r\n--" + boundary + "--\r\n";
        auto up = kestrova::testing::request(
            kPort, "POST", "/v1/jobs",
            {{"Authorization", "Bearer " + token_}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
            body);
        if (!up || (up->status != 201 && up->status != 200)) return {};
        auto job = json::parse(up->body);
        const json::Value* id = job ? job->find("id") : nullptr;
        return id && id->type == json::Value::Type::String ? id->string : std::string();
    }

private:
    std::string token_;
};

std::string photo_jpeg() {
    return kestrova::testing::jpeg_bytes(kestrova::testing::pattern_image(600, 400, image::PixelFormat::Rgb8));
}

// ---- the program ----

fs::path data_dir_of(const fs::path& home) { return home / ".local/share" / AppContext{}.identifier; }

// The environment of a program with a home of its own and English locale.
std::vector<std::string> program_env(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("LANG") && !v.starts_with("LC_"))
            env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("LANG=C");
    return env;
}

// The real program, with its standard error (and output) in `log`. One
// still running when the test ends (a failure) is killed with everything
// under it.
class Program {
public:
    Program(const fs::path& home, const fs::path& log) {
        std::vector<std::string> env = program_env(home);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        char* argv[] = {const_cast<char*>(KESTROVA_ASSISTANT), nullptr};
        if (posix_spawn(&pid_, KESTROVA_ASSISTANT, &files, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Program() {
        if (pid_ <= 0 || ended()) return;
        const std::set<pid_t> under = descendants(pid_);
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        for (pid_t p : under) ::kill(p, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // The assistant the program's guardian runs now; 0 while none runs.
    pid_t assistant() const {
        for (pid_t c : children(pid_))
            if (const char s = state_of(c); s != 0 && s != 'Z') return c;
        return 0;
    }

    // Its wait status once it has ended.
    std::optional<int> ended() {
        if (status_) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_;
    }
    // Its wait status once it has ended by itself, within a bound no machine needs.
    std::optional<int> end() {
        eventually([&] { return ended().has_value(); }, 60s);
        return ended();
    }
    // SIGTERM, then its wait status.
    std::optional<int> stop() {
        if (!ended()) ::kill(pid_, SIGTERM);
        return end();
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A script run in a terminal of its own (a pseudo-terminal: it leads its
// session, and the terminal's Ctrl-C reaches its process group), from the
// folder `dir`, with `env` only. What the terminal shows is read as it comes
// (the script would wait on a full terminal otherwise). One still running
// when the test ends (a failure) is killed with its process group.
class TerminalRun {
public:
    TerminalRun(const char* dir, const char* script, std::vector<std::string> env) : env_(std::move(env)) {
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = script;
        char* argv[] = {path.data(), nullptr};
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (::chdir(dir) == 0) ::execve(argv[0], argv, envp.data());
            std::_Exit(127);
        }
        if (pid_ < 0) return;
        reader_ = std::thread([this] {
            char buf[4096];
            while (!done_) {
                pollfd in{terminal_, POLLIN, 0};
                if (::poll(&in, 1, 50) <= 0) continue;
                const ssize_t n = ::read(terminal_, buf, sizeof buf);
                if (n < 0 && errno != EINTR) break;  // every other side of the terminal closed
                std::lock_guard lock(mutex_);
                if (n > 0) shown_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~TerminalRun() {
        if (pid_ > 0 && !ended()) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        done_ = true;
        if (reader_.joinable()) reader_.join();
        if (terminal_ >= 0) ::close(terminal_);
    }
    pid_t pid() const { return pid_; }
    std::string shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // Keys typed in the terminal.
    void type(std::string_view keys) { EXPECT_EQ(::write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }
    std::optional<int> ended() {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_;
    }
    // Its wait status once it has ended by itself, within a bound no machine needs.
    std::optional<int> end() {
        eventually([&] { return ended().has_value(); }, 60s);
        return ended();
    }

private:
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::optional<int> status_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::string shown_;
    std::thread reader_;
};

std::string describe(std::optional<int> wait_status) {
    if (!wait_status) return "still running";
    if (WIFEXITED(*wait_status)) return "exit " + std::to_string(WEXITSTATUS(*wait_status));
    if (WIFSIGNALED(*wait_status)) return std::string("signal ") + sigabbrev_np(WTERMSIG(*wait_status));
    return "status " + std::to_string(*wait_status);
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A data folder whose main printer is `queue` of the private print
// scheduler, bound as the print panel binds it.
void bind_main_printer(const fs::path& home, const std::string& queue) {
    auto state = open_app_state(data_dir_of(home), home / "Kestrova", make_cups_backend());
    ASSERT_TRUE(state) << state.error();
    auto bound = (*state)->print_backend->apply_paper_size(Role::Main, queue);
    ASSERT_TRUE(bound) << bound.error().text();
    auto saved = save_roles(**state, {*bound}, false, 2);
    ASSERT_TRUE(saved) << saved.error();
}

// The status of the data folder's latest report session ("open", "closed").
std::string last_report_session(const fs::path& home) {
    sqlite3* db = nullptr;
    std::string status;
    const auto path = data_dir_of(home) / "assistant.sqlite3";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT status FROM report_sessions ORDER BY started_at_ms DESC LIMIT 1", -1, &st,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return status;
}

bool shows_its_window(pid_t pid) { return shows_window(pid, "Kestrova Assistant"); }

// ---- the in-process shell ----

using gtk_tests::Blob;
using gtk_tests::compress;
using gtk_tests::script_hash;

// A page of one script, with the files its context reads.
struct Page {
    std::vector<Blob> blobs;
    std::vector<EmbeddedFile> files;
    AppContext ctx;
    explicit Page(const std::string& script)
        : blobs{compress("/index.html",
                         "<!doctype html><html lang=\"id\"><head><script src=\"/page.js\"></script>"
                         "</head><body></body></html>"),
                compress("/page.js", script)},
          files{{blobs[0].path.c_str(), blobs[0].data.data(), blobs[0].data.size()},
                {blobs[1].path.c_str(), blobs[1].data.data(), blobs[1].data.size()}},
          ctx(build_app_context(PageFiles(files, {script_hash(script)}))) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
};

// The console window's widgets: the text of the bar above its page (empty
// when it shows none) and its page's view.
struct ConsoleSeen {
    std::string notice;
    WebKitWebView* view = nullptr;
};

ConsoleSeen console_seen() {
    ConsoleSeen seen;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (!t || std::string_view(t) != "Kestrova Assistant" || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        std::function<void(GtkWidget*, bool)> walk = [&](GtkWidget* w, bool in_bar) {
            if (WEBKIT_IS_WEB_VIEW(w)) seen.view = WEBKIT_WEB_VIEW(w);
            if (!gtk_widget_get_visible(w)) return;
            in_bar = in_bar || GTK_IS_INFO_BAR(w);
            if (in_bar && GTK_IS_LABEL(w)) seen.notice += gtk_label_get_text(GTK_LABEL(w));
            if (!GTK_IS_CONTAINER(w)) return;
            GList* children = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data), in_bar);
            g_list_free(children);
        };
        walk(GTK_WIDGET(l->data), false);
    }
    g_list_free(tops);
    return seen;
}

// `fn` on the main loop every `ms` milliseconds until it answers true;
// removed with the guard.
class Poll {
public:
    explicit Poll(std::function<bool()> fn, guint ms = 20) : fn_(std::move(fn)) {
        id_ = g_timeout_add(
            ms,
            [](gpointer p) -> gboolean {
                auto* self = static_cast<Poll*>(p);
                if (!self->fn_()) return G_SOURCE_CONTINUE;
                self->id_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
    ~Poll() {
        if (id_) g_source_remove(id_);
    }

private:
    std::function<bool()> fn_;
    guint id_ = 0;
};

}  // namespace

// The real program on TCP port 47115. What it leaves behind (an assistant
// whose guardian is gone, a page process) comes to this process.
class RealProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(assistant_answering()) << "TCP port " << kPort << " is taken by another assistant";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
};

// The console's page processes killed the moment they show, for two minutes
// from the start: WebKit ends the assistant now and then (the page process
// had not told its id yet), and the page ends in the window the other times.
// The console is given up, after which no page process starts, and nothing
// else ever stops: the tablets are answered within 30 s of the start and all
// along, a photo uploaded meanwhile prints once, one printed before is not
// printed again, the program never ends by itself, and a stop ends it all
// with 0.
TEST_F(RealProgram, PageProcessesKilledForTwoMinutesNeverTakePrintingOrTheTabletsDown) {
    constexpr auto kKillingFor = 120s;
    auto& cups = kestrova::testing::shared_cupsd();
    const std::string queue = cups.unique_name("Booth");
    ASSERT_TRUE(cups.add_queue({.name = queue}));
    kestrova::testing::TempDir tmp;
    const fs::path home = tmp / "home";
    ASSERT_NO_FATAL_FAILURE(bind_main_printer(home, queue));
    const std::string photo = photo_jpeg();

    // A run that prints a photo from a paired tablet.
    Tablet tablet;
    std::string assistant_id, printed_before;
    {
        Program first(home, tmp / "first.log");
        std::optional<std::string> id;
        ASSERT_TRUE(eventually([&] { return (id = assistant_answering()) || first.ended(); }))
            << file_text(tmp / "first.log");
        ASSERT_TRUE(id) << "the program ended: " << file_text(tmp / "first.log");
        assistant_id = *id;
        ASSERT_TRUE(tablet.pair());
        printed_before = tablet.upload("job-1", photo);
        ASSERT_FALSE(printed_before.empty());
        ASSERT_TRUE(eventually([&] { return cups.sheets_printed(printed_before) > 0; }))
            << "the photo did not print\n" << file_text(tmp / "first.log") << cups.error_log();
        EXPECT_EQ(describe(first.stop()), "exit 0") << file_text(tmp / "first.log");
    }

    // The run whose page processes are killed as they show.
    const fs::path log = tmp / "killed.log";
    const auto started = Clock::now();
    Program program(home, log);
    std::string uploaded;
    std::optional<std::size_t> restarts_at_give_up;
    int kills = 0;
    Clock::duration longest_silence{};
    {
        Watch killer(program.pid(), Watch::Pages::Killed);
        StatusProbe probe(assistant_id);
        while (Clock::now() - started < kKillingFor && !program.ended()) {
            // Tried again while the answer is cut off by a restart.
            if (uploaded.empty() && probe.answers() > 0) uploaded = tablet.upload("job-2", photo);
            if (const std::string said = file_text(log);
                !restarts_at_give_up && (said.find("tanpa konsol") != std::string::npos ||
                                         said.find("tidak dimuat lagi") != std::string::npos))
                restarts_at_give_up = count_of(said, "dimulai lagi");
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(program.ended()) << "the program ended: " << describe(program.ended()) << "\n" << file_text(log);
        kills = killer.kills();
        longest_silence = probe.longest_silence();
        ASSERT_FALSE(uploaded.empty()) << "no upload was taken\n" << file_text(log);
        EXPECT_TRUE(eventually([&] { return cups.sheets_printed(uploaded) > 0; }))
            << "the photo uploaded during the kills did not print\n" << file_text(log);
        EXPECT_EQ(describe(program.stop()), "exit 0") << file_text(log);
        expect_none_left(killer);
    }
    const std::string said = file_text(log);
    std::cout << "[ info ] " << kills << " page processes killed, the assistant started again "
              << count_of(said, "dimulai lagi") << " times, the tablets unanswered for at most "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest_silence).count() << " ms\n";
    EXPECT_GE(kills, 1);
    EXPECT_LE(longest_silence, 30s) << said;
    ASSERT_TRUE(restarts_at_give_up) << "the console was not given up\n" << said;
    EXPECT_EQ(count_of(said, "dimulai lagi"), *restarts_at_give_up)
        << "the assistant ended again once its console was given up\n" << said;
    EXPECT_EQ(cups.sheets_printed(uploaded), 1) << "printed once";
    EXPECT_EQ(cups.sheets_printed(printed_before), 1) << "the photo printed before is not printed again";
}

// The guardian stopped (SIGSTOP) while its assistant is killed, and
// continued: it sees the end it was not there for and starts the assistant
// again. Three times, the first within moments of the start.
TEST_F(RealProgram, AnAssistantKilledWhileItsGuardianIsStoppedIsStartedAgain) {
    kestrova::testing::TempDir tmp;
    const fs::path log = tmp / "program.log";
    Program program(tmp / "home", log);
    Watch watch(program.pid());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        // The first as soon as the assistant runs, the others once it serves.
        pid_t assistant = 0;
        ASSERT_TRUE(eventually([&] {
            assistant = program.assistant();
            return program.ended() || (assistant > 0 && (round == 0 || assistant_answering()));
        })) << file_text(log);
        ASSERT_FALSE(program.ended()) << describe(program.ended()) << "\n" << file_text(log);
        ::kill(program.pid(), SIGSTOP);
        ASSERT_TRUE(eventually([&] { return state_of(program.pid()) == 'T'; }));
        ::kill(assistant, SIGKILL);
        ASSERT_TRUE(eventually([&] { return state_of(assistant) == 'Z'; }));
        ::kill(program.pid(), SIGCONT);
        const auto continued = Clock::now();
        std::optional<Clock::duration> back;
        eventually([&] {
            const pid_t now = program.assistant();
            if (now > 0 && now != assistant && assistant_answering()) back = Clock::now() - continued;
            return back || program.ended();
        }, 60s);
        ASSERT_TRUE(back) << "the tablets are not served again\n" << file_text(log);
        EXPECT_LE(*back, 30s);
    }
    EXPECT_EQ(describe(program.stop()), "exit 0") << file_text(log);
    expect_none_left(watch);
}

// The guardian killed (SIGKILL): its assistant stops as on SIGTERM (its
// report session closed), nothing of the program is left, and the next
// start is not refused but gets its window.
TEST_F(RealProgram, AnAssistantWhoseGuardianIsKilledStopsAndTheNextStartGetsItsWindow) {
    kestrova::testing::TempDir tmp;
    const fs::path home = tmp / "home";
    {
        Program first(home, tmp / "first.log");
        Watch watch(first.pid());
        pid_t assistant = 0;
        ASSERT_TRUE(eventually([&] {
            assistant = first.assistant();
            return first.ended() || (assistant > 0 && assistant_answering() && shows_its_window(assistant));
        })) << file_text(tmp / "first.log");
        ASSERT_FALSE(first.ended()) << file_text(tmp / "first.log");
        ::kill(first.pid(), SIGKILL);
        EXPECT_EQ(describe(first.end()), "signal KILL");
        expect_none_left(watch);
        EXPECT_EQ(last_report_session(home), "closed") << file_text(tmp / "first.log");
    }
    Program next(home, tmp / "next.log");
    Watch watch(next.pid());
    pid_t assistant = 0;
    EXPECT_TRUE(eventually([&] {
        assistant = next.assistant();
        return next.ended() || (assistant > 0 && shows_its_window(assistant));
    })) << file_text(tmp / "next.log");
    ASSERT_FALSE(next.ended()) << "the next start ended: " << describe(next.ended()) << "\n"
                               << file_text(tmp / "next.log");
    EXPECT_EQ(describe(next.stop()), "exit 0") << file_text(tmp / "next.log");
    expect_none_left(watch);
}

// Two stop signals in any order and spacing, early in a start: as soon as
// the program handles them, as its assistant starts, once it serves. Never
// one ends the guardian by its default action: the program ends with 0 and
// leaves nothing.
TEST_F(RealProgram, TwoStopSignalsEarlyInAStartEndTheProgramWithZero) {
    enum class When { Handled, AssistantRuns, Serving };
    struct Case {
        When when;
        int first, second;
        std::chrono::milliseconds gap;  // a pause that is part of what is tested
    } cases[] = {
        {When::Handled, SIGTERM, SIGTERM, 0ms},   {When::Handled, SIGINT, SIGHUP, 50ms},
        {When::AssistantRuns, SIGHUP, SIGINT, 0ms}, {When::AssistantRuns, SIGINT, SIGTERM, 50ms},
        {When::Serving, SIGINT, SIGTERM, 50ms},   {When::Serving, SIGTERM, SIGHUP, 1000ms},
        {When::Serving, SIGHUP, SIGHUP, 0ms},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(k.first)) + " then " + sigabbrev_np(k.second) + " " +
                     std::to_string(k.gap.count()) + " ms later, moment " +
                     std::to_string(static_cast<int>(k.when)));
        kestrova::testing::TempDir tmp;
        const fs::path log = tmp / "program.log";
        Program program(tmp / "home", log);
        Watch watch(program.pid());
        ASSERT_TRUE(eventually([&] {
            if (program.ended()) return true;
            switch (k.when) {
                case When::Handled: return handles_stop_signals(program.pid());
                case When::AssistantRuns: return program.assistant() > 0;
                case When::Serving: return assistant_answering().has_value();
            }
            return false;
        })) << file_text(log);
        ASSERT_FALSE(program.ended()) << describe(program.ended()) << "\n" << file_text(log);
        ::kill(program.pid(), k.first);
        std::this_thread::sleep_for(k.gap);
        ::kill(program.pid(), k.second);
        EXPECT_EQ(describe(program.end()), "exit 0") << file_text(log);
        expect_none_left(watch);
    }
}

// scripts/run in a terminal, as the README tells an operator to start it: a
// second start while it runs is refused, and a Ctrl-C in the terminal (and
// another by reflex) then ends it all with 0, its report session closed.
TEST_F(RealProgram, ScriptsRunInATerminalEndsCleanlyOnCtrlCAfterASecondStart) {
    kestrova::testing::TempDir tmp;
    const fs::path home = tmp / "home";
    std::vector<std::string> env = program_env(home);
    env.push_back(std::string("KESTROVA_BUILD_DIR=") + KESTROVA_BUILD_DIR);
    TerminalRun run(KESTROVA_SOURCE_DIR, "scripts/run", env);
    ASSERT_GT(run.pid(), 0);
    std::optional<int> status;
    {
        Watch watch(run.pid());
        // Its setup and build find everything done: the tests run on a build.
        ASSERT_TRUE(eventually([&] { return run.ended() || run.shown().find("run: stop with Ctrl-C") != std::string::npos; },
                               300s))
            << run.shown();
        ASSERT_FALSE(run.ended()) << run.shown();

        {
            Program second(home, tmp / "second.log");
            EXPECT_EQ(describe(second.end()), "exit 1");
            EXPECT_EQ(file_text(tmp / "second.log"), std::string(kAlreadyRunning) + "\n");
        }

        run.type("\x03");
        std::this_thread::sleep_for(50ms);
        run.type("\x03");
        status = run.end();
        expect_none_left(watch);
    }
    EXPECT_EQ(describe(status), "exit 0") << run.shown();
    EXPECT_EQ(last_report_session(home), "closed") << run.shown();
}

// The console's notices before its page has told its language, in a shell
// started after one whose page told it: in that language. The page ends
// before it has spoken (its process killed), or the program was started
// again after its process ended with the page (the notice comes with the
// first load), or that was the fourth end in a minute, or the guardian gave
// the console up (given up at once: no web view, no page).
TEST(ConsoleLanguage, TheNoticesBeforeThePageSpeaksAreInTheLanguageItLastToldAcrossARestart) {
    enum class Start { PageKilled, AfterAnEnd, AfterFourEnds, GivenUp };
    struct Case {
        const char* told;
        Start start;
    } cases[] = {
        // In this order: the last told wins over the one kept before it.
        {"en", Start::PageKilled},
        {"en", Start::AfterFourEnds},
        {"id", Start::GivenUp},
        {"id", Start::AfterAnEnd},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.told) + ", start " + std::to_string(static_cast<int>(k.start)));
        gtk::ShellOptions options;
        options.remember_language = true;

        // The run whose console tells its language.
        Page telling(std::string("const k = window.__KESTROVA__;\nk.setLanguage('") + k.told +
                     "');\nk.invoke('ready', {});\n");
        {
            auto shell = gtk::make_gtk_shell(telling.ctx, options);
            ASSERT_TRUE(shell) << shell.error();
            ShellHooks hooks;
            hooks.commands = [&](CommandCall& call) {
                call.reply(CommandReply::value("null"));
                (*shell)->close_window("main");
                return true;
            };
            (*shell)->run(std::move(hooks));
        }

        // The next run: its page never tells it.
        Page silent("window.__KESTROVA__.invoke('ready', {});\n");
        if (k.start == Start::AfterAnEnd || k.start == Start::AfterFourEnds)
            options.console_ends.assign(k.start == Start::AfterAnEnd ? 1 : 4, Clock::now());
        options.console_given_up = k.start == Start::GivenUp;
        const std::set<pid_t> earlier = page_processes();
        auto shell = gtk::make_gtk_shell(silent.ctx, options);
        ASSERT_TRUE(shell) << shell.error();
        ConsoleSeen seen;
        bool page_loaded = false, killed = false;
        std::optional<Poll> look, deadline;
        ShellHooks hooks;
        hooks.setup = [&]() -> std::expected<void, std::string> {
            look.emplace([&] {
                seen = console_seen();
                if (seen.notice.empty()) return false;
                page_loaded = seen.view && webkit_web_view_get_uri(seen.view);
                for (pid_t p : page_processes()) page_loaded = page_loaded || !earlier.contains(p);
                (*shell)->close_window("main");
                return true;
            });
            // A bound no machine needs.
            deadline.emplace(
                [&] {
                    ADD_FAILURE() << "no notice came";
                    (*shell)->close_window("main");
                    return true;
                },
                120'000);
            return {};
        };
        hooks.commands = [&](CommandCall& call) {
            call.reply(CommandReply::value("null"));
            if (k.start == Start::PageKilled && !killed) {
                killed = true;
                for (pid_t p : page_processes())
                    if (!earlier.contains(p)) ::kill(p, SIGKILL);
            }
            return true;
        };
        (*shell)->run(std::move(hooks));

        const gtk::PageEndWords words =
            std::string_view(k.told) == "en" ? gtk::kPageEndEnglish : gtk::kPageEndIndonesian;
        const bool given_up = k.start == Start::AfterFourEnds || k.start == Start::GivenUp;
        EXPECT_EQ(seen.notice, given_up ? words.given_up : words.reloaded);
        EXPECT_EQ(page_loaded, !given_up) << "a console given up loads no page";
        EXPECT_EQ(seen.view == nullptr, given_up) << "a console given up has no web view";
    }
}

int main(int argc, char** argv) {
    // A data folder of this run's own for the shells in this process.
    gchar* data_home = g_dir_make_tmp("kestrova-restart-data-XXXXXX", nullptr);
    if (data_home) {
        g_setenv("XDG_DATA_HOME", data_home, TRUE);
        fs::create_directories(fs::path(data_home) / AppContext{}.identifier);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (data_home) fs::remove_all(data_home);
    g_free(data_home);
    return failed;
}
