// The program when its console's page process dies as it starts (needs a
// display and TCP port 47115: scripts/smoke runs it under Xvfb with openbox).
// WebKit ends the process hosting a page whose process dies before it told
// its id; the guardian starts the assistant again, and its console counts
// those ends. Also: the console's notices speak the language its page last
// told, across a restart, before the page has said a word.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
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
#include "support/http_client.h"
#include "support/temp_dir.h"

extern char** environ;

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

// Every process under `root` (children of each of its threads, and theirs).
std::set<pid_t> descendants(pid_t root) {
    std::set<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::istringstream in(read_proc_file(it->path() / "children"));
            for (pid_t c; in >> c;)
                if (out.insert(c).second) todo.push_back(c);
        }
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
    const std::string stat = read_proc(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    if (stat[close + 2] != 'Z') return false;
    std::istringstream rest(stat.substr(close + 3));
    pid_t parent = 0;
    rest >> parent;
    return parent == ::getpid() ? ::waitpid(pid, nullptr, WNOHANG) == pid : false;
}

// Kills each page process under `root` the moment it shows, for as long as
// it lives, and notes every process it saw under `root`.
class PageKiller {
public:
    explicit PageKiller(pid_t root)
        : thread_([this, root] {
              while (!done_) {
                  for (pid_t p : descendants(root)) {
                      std::lock_guard lock(mutex_);
                      seen_.insert(p);
                      // Looked at each time until it is one: a process seen
                      // between its fork and its exec is not one yet.
                      if (!killed_.contains(p) && is_page_process(p) && ::kill(p, SIGKILL) == 0) killed_.insert(p);
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~PageKiller() {
        done_ = true;
        thread_.join();
    }
    int kills() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(killed_.size());
    }
    std::set<pid_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::set<pid_t> seen_, killed_;
    std::thread thread_;
};

// The assistant's id on the tablet port; none while nothing answers there.
std::optional<std::string> assistant_answering() {
    auto r = kestrova::testing::request(kPort, "GET", "/v1/status");
    if (!r || r->status != 200) return std::nullopt;
    auto body = json::parse(r->body);
    const json::Value* id = body ? body->find("assistantId") : nullptr;
    return id && id->type == json::Value::Type::String ? std::optional(id->string) : std::nullopt;
}

// Asks the tablet port every 50 ms and keeps the longest time it went
// unanswered (from the start, and between two answers).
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

// The real program, with a home of its own, English locale and its standard
// error (and output) in `log`. One still running when the test ends (a
// failure) is killed with everything under it.
class Program {
public:
    Program(const fs::path& home, const fs::path& log) {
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
        ::kill(pid_, SIGKILL);
        for (pid_t p : under) ::kill(p, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // Its wait status once it has ended.
    std::optional<int> ended() {
        if (status_) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_;
    }
    // SIGTERM, then its wait status.
    int stop() {
        if (!ended()) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string describe(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return std::string("signal ") + sigabbrev_np(WTERMSIG(wait_status));
    return "status " + std::to_string(wait_status);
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

// Waits until `done`, or until a bound no machine needs; answers `done()`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 120s) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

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

// A page's process killed the moment it shows, at start-up and each one
// after it: WebKit ends the assistant now and then (before the page's process
// told its id), and the page ends in the window the other times. The
// program never stays down: the tablets are answered again within 30 s, the
// console is given up after its page ended more than three times in a
// minute, a photo stored before is still there, and a stop ends everything
// with 0.
TEST(ProgramRestart, APageProcessKilledAsItStartsNeverTakesTheTabletsDown) {
    ASSERT_FALSE(assistant_answering()) << "TCP port " << kPort << " is taken by another assistant";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // what the program leaves behind comes here
    kestrova::testing::TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    const auto started = Clock::now();

    // A run that stores a photo from a paired tablet.
    const std::string photo =
        kestrova::testing::jpeg_bytes(kestrova::testing::pattern_image(64, 48, image::PixelFormat::Rgb8));
    std::string assistant_id, token;
    {
        Program first(home, tmp / "first.log");
        ASSERT_GT(first.pid(), 0);
        std::optional<std::string> id;
        ASSERT_TRUE(eventually([&] { return (id = assistant_answering()) || first.ended(); }))
            << file_text(tmp / "first.log");
        ASSERT_TRUE(id) << "the program ended: " << file_text(tmp / "first.log");
        assistant_id = *id;
        auto reg =
            kestrova::testing::request(kPort, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                                       R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
        ASSERT_TRUE(reg && reg->status == 200);
        token = json::parse(reg->body)->find("token")->string;
        const std::string boundary = "kv-restart";
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n"
                                 R"({"clientJobId":"job-1","copies":1})"
                                 "\r\n--" +
                                 boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n\r\n" +
                                 photo + "\r\n--" + boundary + "--\r\n";
        auto up = kestrova::testing::request(
            kPort, "POST", "/v1/jobs",
            {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
            body);
        ASSERT_TRUE(up && up->status == 201) << (up ? up->body : "no answer");
        EXPECT_EQ(describe(first.stop()), "exit 0") << file_text(tmp / "first.log");
    }

    // The run whose page processes are killed as they show.
    const fs::path log = tmp / "killed.log";
    Program program(home, log);
    ASSERT_GT(program.pid(), 0);
    std::set<pid_t> seen;
    int kills = 0;
    Clock::duration longest_silence{};
    {
        PageKiller killer(program.pid());
        StatusProbe probe(assistant_id);
        // The console is given up, and the tablets are answered after that.
        int answers_then = -1;
        eventually([&] {
            if (program.ended()) return true;
            if (answers_then < 0 && file_text(log).find("tidak dimuat lagi") != std::string::npos)
                answers_then = probe.answers();
            return answers_then >= 0 && probe.answers() > answers_then;
        });
        ASSERT_FALSE(program.ended()) << "the program ended: " << describe(*program.ended()) << "\n" << file_text(log);
        ASSERT_GE(answers_then, 0) << "the console was not given up\n" << file_text(log);
        ASSERT_GT(probe.answers(), answers_then) << "the tablets are not answered\n" << file_text(log);
        kills = killer.kills();
        longest_silence = probe.longest_silence();
        seen = killer.seen();
    }
    const std::string said = file_text(log);
    std::cout << "[ info ] " << kills << " page processes killed, the assistant started again "
              << count_of(said, "dimulai lagi") << " times, the tablets unanswered for at most "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest_silence).count() << " ms\n";
    EXPECT_GE(kills, 1);
    EXPECT_LE(longest_silence, 30s) << said;

    // The photo stored before: its job answers, its file is there.
    auto job = kestrova::testing::request(kPort, "GET", "/v1/jobs/job-1", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, 200) << job->body;
    std::size_t copies = 0;
    for (const auto& e : fs::recursive_directory_iterator(home / "Kestrova"))
        if (e.is_regular_file() && file_text(e.path()) == photo) ++copies;
    EXPECT_EQ(copies, 1u) << "the photo stored before";

    // A stop ends it all with 0.
    EXPECT_EQ(describe(program.stop()), "exit 0") << said;
    std::set<pid_t> left;
    eventually([&] {
        left.clear();
        for (pid_t p : seen)
            if (!gone(p)) left.insert(p);
        return left.empty();
    });
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the program are left, e.g. " << *left.begin() << " "
                              << read_proc(*left.begin(), "comm");
    std::cout << "[ info ] " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
              << " s in all\n";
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
