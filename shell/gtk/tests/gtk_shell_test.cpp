// The product shell in a real WebKitGTK window (needs a display: scripts/smoke
// runs it under Xvfb with openbox). A small page checks the bridge, events,
// the security policy and the refusal of navigation off the app's origin.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <gtk/gtkunixprint.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <webkit2/webkit2.h>

#include "gtk_print_panel.h"
#include "gtk_shell.h"
#include "test_pages.h"
#include "json/json.h"
#include "single_instance.h"
#include "state/instance_lock.h"

using namespace kestrova;

namespace {

using gtk_tests::Blob;
using gtk_tests::compress;
using gtk_tests::script_hash;

constexpr const char* kIndex = R"(<!doctype html><html><head>
<script src="/app.js"></script>
<script>window.__KESTROVA__.invoke("inline_ran", {});</script>
</head><body><div id="app"></div></body></html>)";

constexpr const char* kApp = R"(
const k = window.__KESTROVA__;
k.listen("ping", (payload) => { k.invoke("pong", payload); });
k.invoke("loaded", { label: k.label, confirmType: typeof window.confirm })
  .then((answer) => k.invoke("echo", { answer }))
  .then(() => k.invoke("fails", {}))
  .catch((text) => k.invoke("failed_with", { text }))
  .then(() => {
    k.listen("refused", () => k.invoke("still_here", { href: window.location.href }));
    window.location.href = "https://example.invalid/elsewhere";
  });
)";

// The main-loop sources one test adds. Each is removed when the test ends,
// whether it ran or not: none may run inside a later test's loop, nor reach
// the state of a test that has returned.
class Sources {
public:
    Sources() = default;
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;
    ~Sources() {
        for (GSource* s : sources_) {
            g_source_destroy(s);
            g_source_unref(s);
        }
    }

    // `fn` on the main loop every `ms` milliseconds until it answers true.
    void poll(std::function<bool()> fn, int ms = 20) {
        add(ms, [fn = std::move(fn)] { return !fn(); });
    }

    // `fn` once, `ms` milliseconds from now: a pause that is part of what
    // is tested (an operator who waits), never a wait for something.
    void after(int ms, std::function<void()> fn) {
        add(ms, [fn = std::move(fn)] {
            fn();
            return false;
        });
    }

    // Ends the loop of a test whose end never comes, after a bound no
    // machine, however busy, needs. A dialog left open holds the loop in its
    // own: each is cancelled first.
    void deadline(int seconds = 120) {
        after(seconds * 1000, [] {
            ADD_FAILURE() << "the test did not end by itself";
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next)
                if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
            g_list_free(tops);
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

private:
    void add(int ms, std::function<bool()> again) {
        GSource* s = g_timeout_source_new(ms);
        g_source_set_callback(
            s, [](gpointer p) -> gboolean {
                return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            new std::function<bool()>(std::move(again)), [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
        g_source_attach(s, nullptr);
        sources_.push_back(s);
    }

    std::vector<GSource*> sources_;
};

// Runs the main context (outside a loop) until `done`, or until a bound no
// machine needs has passed; answers `done()`.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// The shown toplevel windows whose title is `title`.
std::vector<GtkWindow*> shown_windows(std::string_view title) {
    std::vector<GtkWindow*> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WINDOW(l->data));
    }
    g_list_free(tops);
    return out;
}

// The texts of the message boxes shown.
std::vector<std::string> boxes_shown() {
    std::vector<std::string> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        gchar* text = nullptr;
        g_object_get(l->data, "text", &text, nullptr);
        out.push_back(text ? text : "");
        g_free(text);
    }
    g_list_free(tops);
    return out;
}

std::set<pid_t> web_processes();

// The page's process ends as a kill ends it: each page process of this
// test's own (those not in `earlier`) is killed.
void kill_pages(const std::set<pid_t>& earlier) {
    for (pid_t pid : web_processes())
        if (!earlier.contains(pid)) ::kill(pid, SIGKILL);
}

// The page processes WebKit started under this process (directly or through
// a helper).
std::set<pid_t> web_processes() {
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> parent, name
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        procs[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    std::set<pid_t> out;
    for (const auto& [pid, info] : procs) {
        if (!info.second.starts_with("WebKitWebProces")) continue;
        for (pid_t up = info.first; up > 1 && procs.contains(up); up = procs[up].first)
            if (up == ::getpid()) {
                out.insert(pid);
                break;
            }
    }
    return out;
}

// The text of the bar a window shows above its page; empty when it shows none.
std::string notice_shown(const char* title) {
    std::string text;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (!t || std::string_view(t) != title || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        std::function<void(GtkWidget*, bool)> walk = [&](GtkWidget* w, bool in_bar) {
            if (!gtk_widget_get_visible(w)) return;
            in_bar = in_bar || GTK_IS_INFO_BAR(w);
            if (in_bar && GTK_IS_LABEL(w)) text += gtk_label_get_text(GTK_LABEL(w));
            std::pair<std::function<void(GtkWidget*, bool)>*, bool> arg(&walk, in_bar);
            if (GTK_IS_CONTAINER(w))
                gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* c, gpointer p) {
                    auto* arg = static_cast<std::pair<std::function<void(GtkWidget*, bool)>*, bool>*>(p);
                    (*arg->first)(c, arg->second);
                }, &arg);
        };
        walk(GTK_WIDGET(l->data), false);
    }
    g_list_free(tops);
    return text;
}

// The navigations the shell decides on: `seen(uri)` runs on the main loop
// for each, once the shell's decision on it is made. Removed when it ends.
class NavigationsDecided {
public:
    explicit NavigationsDecided(std::function<void(std::string)> seen) : seen_(std::move(seen)) {
        // The signal is there once the class is: no view may exist yet.
        view_class_ = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
        signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        hook_ = g_signal_add_emission_hook(signal_, 0, &NavigationsDecided::asked, this, nullptr);
    }
    NavigationsDecided(const NavigationsDecided&) = delete;
    NavigationsDecided& operator=(const NavigationsDecided&) = delete;
    ~NavigationsDecided() {
        g_signal_remove_emission_hook(signal_, hook_);
        g_type_class_unref(view_class_);
    }

private:
    // Runs as the signal is emitted, before the shell's own handler decides:
    // the address is passed on from the loop, after the emission has ended.
    static gboolean asked(GSignalInvocationHint*, guint n, const GValue* values, gpointer self) {
        if (n < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        const char* uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(decision)));
        static_cast<NavigationsDecided*>(self)->sources_.after(0, [self, uri = std::string(uri ? uri : "")] {
            static_cast<NavigationsDecided*>(self)->seen_(uri);
        });
        return TRUE;
    }

    std::function<void(std::string)> seen_;
    Sources sources_;
    gpointer view_class_ = nullptr;
    guint signal_ = 0;
    gulong hook_ = 0;
};

}  // namespace

TEST(GtkShell, ServesThePageUnderItsPolicyAndCarriesCommandsAndEvents) {
    std::vector<Blob> blobs{compress("/index.html", kIndex), compress("/app.js", kApp)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    // Only the external script's hash is allowed; the inline script must not run.
    std::vector<std::string> hashes;
    {
        GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
        g_checksum_update(sum, reinterpret_cast<const guchar*>(kApp), static_cast<gssize>(std::strlen(kApp)));
        guint8 digest[32];
        gsize len = sizeof digest;
        g_checksum_get_digest(sum, digest, &len);
        g_checksum_free(sum);
        gchar* b64 = g_base64_encode(digest, len);
        hashes = {"'sha256-" + std::string(b64) + "'"};
        g_free(b64);
    }
    auto ctx = build_app_context(PageFiles(files, hashes));
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();

    std::map<std::string, std::string> calls;  // command name -> arguments
    std::string labels;
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        // The window "main" exists before setup runs.
        if (!(*shell)->has_window("main")) return std::unexpected(std::string("no main window"));
        sources.deadline();
        return {};
    };
    hooks.commands = [&](CommandCall& call) {
        calls[call.name] = call.args_json;
        labels = call.window_label;
        if (call.name == "loaded") {
            call.reply(CommandReply::value(R"({"ok":[1,2]})"));
            (*shell)->emit("ping", R"({"n":7})");
            return true;
        }
        if (call.name == "fails") {
            call.reply(CommandReply::failure("Perintah tidak selesai: uji"));
            return true;
        }
        if (call.name == "still_here") {
            call.reply(CommandReply::value("null"));
            (*shell)->close_window("main");  // the last window: the loop ends
            return true;
        }
        call.reply(CommandReply::value("null"));
        return true;
    };
    // The page's way off the app's origin: once the shell has decided on it,
    // the page (still there when it was refused) says where it is.
    NavigationsDecided decided([&](const std::string& uri) {
        if (uri.starts_with("https://example.invalid/")) (*shell)->emit("refused", "null");
    });
    bool exited = false;
    hooks.on_exit = [&] { exited = true; };
    (*shell)->run(std::move(hooks));

    EXPECT_TRUE(exited);
    EXPECT_EQ(labels, "main");
    EXPECT_EQ(calls["loaded"], R"({"label":"main","confirmType":"function"})");
    EXPECT_EQ(calls["echo"], R"({"answer":{"ok":[1,2]}})");
    EXPECT_EQ(calls["pong"], R"({"n":7})");
    EXPECT_EQ(calls["failed_with"], R"({"text":"Perintah tidak selesai: uji"})");
    EXPECT_EQ(calls["still_here"], R"({"href":"kestrova://app/index.html"})") << "navigation off the origin is refused";
    EXPECT_FALSE(calls.contains("inline_ran")) << "the policy blocks inline scripts";
}

TEST(GtkShell, MainWindowOpensAtItsSizeAndKeepsItsMinimum) {
    auto ctx = build_app_context(PageFiles());
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    int w = 0, h = 0, min_w = 0, min_h = 0;
    GtkWindow* win = nullptr;
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        // Once the window is on the screen (the stop keeps it, hidden).
        sources.poll([&] {
            auto shown = shown_windows("Kestrova Assistant");
            if (shown.empty() || !gtk_widget_get_mapped(GTK_WIDGET(shown[0]))) return false;
            win = shown[0];
            gtk_window_get_size(win, &w, &h);
            gtk_main_quit();
            return true;
        });
        sources.deadline();
        return {};
    };
    (*shell)->run(std::move(hooks));
    ASSERT_TRUE(win) << "the window never showed";
    gtk_window_resize(win, 400, 300);
    iterate_until([&] {
        gtk_window_get_size(win, &min_w, &min_h);
        return min_w != w || min_h != h;
    });
    EXPECT_EQ(w, 1180);
    EXPECT_EQ(h, 780);
    EXPECT_EQ(min_w, 960);
    EXPECT_EQ(min_h, 640);
}

TEST(GtkShell, ThePrintDialogOpensOnTheMainThreadAndCancelAnswersNone) {
    auto ctx = build_app_context(PageFiles());
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    auto panel = (*shell)->print_panel();
    ASSERT_TRUE(panel);
    std::optional<std::expected<std::optional<PanelChoice>, std::string>> answer;
    static std::string confirm_label;
    std::thread asker;
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        // The command thread asks; the dialog runs on the main thread meanwhile.
        asker = std::thread([&] {
            answer = panel->run(std::nullopt, std::nullopt);
            (*shell)->run_on_main([] { gtk_main_quit(); });
        });
        sources.deadline();
        sources.poll([] {
            GList* tops = gtk_window_list_toplevels();
            bool found = false;
            for (GList* l = tops; l; l = l->next) {
                if (!GTK_IS_PRINT_UNIX_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
                found = true;
                GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
                if (ok) confirm_label = gtk_button_get_label(GTK_BUTTON(ok));
                GdkWindow* root = gdk_get_default_root_window();
                GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                             gdk_window_get_height(root));
                const char* out = std::getenv("KESTROVA_SMOKE_OUT");
                std::string path = std::string(out ? out : "/tmp") + "/print-dialog.png";
                if (shot) gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
                if (shot) g_object_unref(shot);
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
            }
            g_list_free(tops);
            return found;
        });
        return {};
    };
    (*shell)->run(std::move(hooks));
    asker.join();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_FALSE(answer->value().has_value()) << "a cancelled dialog chooses nothing";
    // Choosing a role's printer prints nothing: the button says it saves.
    EXPECT_EQ(confirm_label, gtk::kPrintDialogIndonesian.confirm) << "a page that names no language: Indonesian";
}

// The print dialog speaks the console's language: the page tells the shell
// each time it sets it (the operator may switch it at any time), and the
// dialog follows the last one told, however long the page would take to
// answer a question. The document itself is marked Indonesian, as the
// console's page is before its script runs.
TEST(GtkShell, ThePrintDialogsTitleAndButtonFollowTheConsolesLanguage) {
    struct Case {
        std::vector<std::string> told;
        const char* title;
        const char* button;
    } cases[] = {
        {{"en"}, "Choose a printer", "_Save"},
        {{"id"}, "Pilih printer", "_Simpan"},
        {{"id", "en"}, "Choose a printer", "_Save"},
        {{"en", "id"}, "Pilih printer", "_Simpan"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.told.back() + " after " + std::to_string(k.told.size() - 1) + " other");
        static const std::string index =
            "<!doctype html><html lang=\"id\"><head><script src=\"/lang.js\"></script></head><body></body></html>";
        std::string script = "const k = window.__KESTROVA__;\n";
        for (const auto& lang : k.told) script += "k.setLanguage('" + lang + "');\n";
        script += "k.invoke('ready', {});\n";
        std::vector<Blob> blobs{compress("/index.html", index), compress("/lang.js", script)};
        std::vector<EmbeddedFile> files;
        for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
        auto ctx = build_app_context(PageFiles(files, {script_hash(script)}));
        auto shell = gtk::make_gtk_shell(ctx);
        ASSERT_TRUE(shell) << shell.error();
        auto panel = (*shell)->print_panel();
        std::string title_seen, button_seen;
        std::thread asker;
        Sources sources;
        ShellHooks hooks;
        hooks.setup = [&]() -> std::expected<void, std::string> {
            sources.deadline();
            return {};
        };
        hooks.commands = [&](CommandCall& call) {
            call.reply(CommandReply::value("null"));
            // The command runs on a thread of its own, as the core's do.
            asker = std::thread([&] {
                (void)panel->run(std::nullopt, std::nullopt);
                (*shell)->close_window("main");  // the page goes with its window, before its files do
            });
            sources.poll([&] {
                GList* tops = gtk_window_list_toplevels();
                bool found = false;
                for (GList* l = tops; l; l = l->next) {
                    if (!GTK_IS_PRINT_UNIX_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
                    title_seen = gtk_window_get_title(GTK_WINDOW(l->data));
                    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
                    if (ok) button_seen = gtk_button_get_label(GTK_BUTTON(ok));
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
                    found = true;
                }
                g_list_free(tops);
                return found;
            });
            return true;
        };
        (*shell)->run(std::move(hooks));
        if (asker.joinable()) asker.join();
        EXPECT_EQ(title_seen, k.title);
        EXPECT_EQ(button_seen, k.button);
    }
}

// A stop (SIGTERM, SIGHUP, Ctrl-C) while a dialog of ours is open: the
// dialog's own loop would hold the main loop until the operator closed it.
// The stop closes it as cancelled, the command that asked gets no choice,
// and the loop ends at once.
TEST(GtkShell, AStopSignalClosesAnOpenDialogAsCancelledAndTheLoopEndsAtOnce) {
    using Clock = std::chrono::steady_clock;
    enum class Kind { Print, Save, Open };
    struct Case {
        const char* name;
        int signal;
        Kind dialog;
    } cases[] = {
        {"the print dialog, SIGTERM", SIGTERM, Kind::Print},
        {"the save dialog, SIGHUP", SIGHUP, Kind::Save},
        {"the open dialog, Ctrl-C", SIGINT, Kind::Open},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto ctx = build_app_context(PageFiles());
        auto shell = gtk::make_gtk_shell(ctx);
        ASSERT_TRUE(shell) << shell.error();
        static int signal_to_send;
        static std::optional<Clock::time_point> signalled;
        static bool closed_by_the_test;
        signal_to_send = k.signal;
        signalled.reset();
        closed_by_the_test = false;
        std::optional<bool> chose_nothing;
        std::thread asker;
        Sources sources;
        ShellHooks hooks;
        hooks.setup = [&]() -> std::expected<void, std::string> {
            asker = std::thread([&, kind = k.dialog] {
                switch (kind) {
                    case Kind::Print: {
                        auto a = (*shell)->print_panel()->run(std::nullopt, std::nullopt);
                        chose_nothing = a && !a->has_value();
                        break;
                    }
                    case Kind::Save: {
                        auto a = (*shell)->file_dialogs()->save({"Ekspor laporan cetak", {}, "laporan.csv"});
                        chose_nothing = a && !a->has_value();
                        break;
                    }
                    case Kind::Open: {
                        auto a = (*shell)->file_dialogs()->open({"Pilih folder Drive", {}, true});
                        chose_nothing = a && !a->has_value();
                        break;
                    }
                }
            });
            // Once the dialog shows, the signal comes.
            sources.poll([] {
                GList* tops = gtk_window_list_toplevels();
                bool open = false;
                for (GList* l = tops; l; l = l->next)
                    open = open || (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)));
                g_list_free(tops);
                if (!open) return false;
                signalled = Clock::now();
                std::raise(signal_to_send);
                return true;
            });
            // An operator who closes it after 10 s: without the stop's doing,
            // only then does the loop end.
            sources.after(10000, [] {
                GList* tops = gtk_window_list_toplevels();
                for (GList* l = tops; l; l = l->next) {
                    if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
                    closed_by_the_test = true;
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
                }
                g_list_free(tops);
                gtk_main_quit();
            });
            return {};
        };
        std::optional<Clock::time_point> exited;
        hooks.on_exit = [&] { exited = Clock::now(); };
        (*shell)->run(std::move(hooks));
        asker.join();
        ASSERT_TRUE(signalled) << "the dialog never showed";
        ASSERT_TRUE(exited);
        EXPECT_FALSE(closed_by_the_test) << "the dialog stayed open through the stop";
        EXPECT_LT(std::chrono::duration<double>(*exited - *signalled).count(), 2.0) << "the loop did not end at once";
        EXPECT_EQ(chose_nothing, std::optional<bool>(true)) << "the stop answers the dialog as cancelled";
        // The window stays (hidden), as in the program, and its page may still
        // be loading: the shell that serves it lives on.
        static std::vector<std::unique_ptr<Shell>> kept;
        kept.push_back(std::move(*shell));
        // Nothing of ours is left on the screen.
        while (gtk_events_pending()) gtk_main_iteration();
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
            EXPECT_FALSE(GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                << "a dialog still shows: " << gtk_window_get_title(GTK_WINDOW(l->data));
        g_list_free(tops);
    }
}

TEST(GtkShell, ThePagesOpenDialogAnswersNullWhenCancelled) {
    static const std::string index = "<!doctype html><html><head><script src=\"/open.js\"></script></head><body></body></html>";
    static const std::string script =
        "window.__KESTROVA__.openDialog({ title: 'Pilih folder Drive', directory: true })"
        ".then((picked) => window.__KESTROVA__.invoke('picked', { picked }));";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/open.js", script)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    std::vector<std::string> hashes{script_hash(script)};

    auto ctx = build_app_context(PageFiles(files, hashes));
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    std::string title_seen;
    std::string picked;
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        sources.poll([&] {
            GList* tops = gtk_window_list_toplevels();
            bool found = false;
            for (GList* l = tops; l; l = l->next) {
                if (!GTK_IS_FILE_CHOOSER(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
                title_seen = gtk_window_get_title(GTK_WINDOW(l->data)) ? gtk_window_get_title(GTK_WINDOW(l->data)) : "";
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
                found = true;
            }
            g_list_free(tops);
            return found;
        });
        sources.deadline();
        return {};
    };
    hooks.commands = [&](CommandCall& call) {
        picked = call.args_json;
        call.reply(CommandReply::value("null"));
        (*shell)->close_window("main");
        return true;
    };
    (*shell)->run(std::move(hooks));
    EXPECT_EQ(title_seen, "Pilih folder Drive");
    EXPECT_EQ(picked, R"({"picked":null})");
}

TEST(GtkShell, TheCoresSaveDialogOpensOnTheMainThreadWithItsNameAndCancelAnswersNone) {
    auto ctx = build_app_context(PageFiles());
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    auto dialogs = (*shell)->file_dialogs();
    ASSERT_TRUE(dialogs);
    std::string title_seen, name_seen;
    std::optional<DialogChoice> answer;
    std::thread asker;
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        // The command thread asks; the dialog runs on the main thread meanwhile.
        asker = std::thread([&] {
            answer = dialogs->save({"Ekspor laporan cetak", {{"CSV", {"csv"}}}, "Kestrova-laporan-20250305.csv"});
            (*shell)->run_on_main([] { gtk_main_quit(); });
        });
        sources.deadline();
        sources.poll([&] {
            GList* tops = gtk_window_list_toplevels();
            bool found = false;
            for (GList* l = tops; l; l = l->next) {
                // Only this test's dialog: an earlier test's chooser may not be gone yet.
                if (!GTK_IS_FILE_CHOOSER(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
                const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
                if (!title || std::string_view(title) != "Ekspor laporan cetak") continue;
                title_seen = title;
                gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(l->data));
                name_seen = name ? name : "";
                g_free(name);
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
                found = true;
                break;
            }
            g_list_free(tops);
            return found;
        });
        return {};
    };
    (*shell)->run(std::move(hooks));
    asker.join();
    EXPECT_EQ(title_seen, "Ekspor laporan cetak");
    EXPECT_EQ(name_seen, "Kestrova-laporan-20250305.csv");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_FALSE(answer->value().has_value()) << "a cancelled dialog chooses nothing";
}

// The page's yes/no box: its buttons read the words the page gives (the
// console's language), and the answer keeps their meaning.
TEST(GtkShell, TheConfirmBoxShowsThePagesButtonWordsAndAnswersYesForTheGoAheadButton) {
    static const std::string index = "<!doctype html><html><head><script src=\"/ask.js\"></script></head><body></body></html>";
    static const std::string script =
        "window.__KESTROVA__.confirm('Hapus file foto dari penyimpanan?', { yes: 'Hapus', no: 'Batal' })"
        ".then((yes) => window.__KESTROVA__.invoke('answered', { yes }));";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/ask.js", script)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    std::vector<std::string> hashes{script_hash(script)};

    auto ctx = build_app_context(PageFiles(files, hashes));
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    std::string text_seen, yes_seen, no_seen;
    std::string answered;
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        sources.poll([&] {
            GList* tops = gtk_window_list_toplevels();
            bool found = false;
            for (GList* l = tops; l; l = l->next) {
                if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
                auto* dialog = GTK_DIALOG(l->data);
                gchar* text = nullptr;
                g_object_get(dialog, "text", &text, nullptr);
                text_seen = text ? text : "";
                g_free(text);
                auto label = [&](gint response) {
                    GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
                    return b ? std::string(gtk_button_get_label(GTK_BUTTON(b))) : std::string("(none)");
                };
                yes_seen = label(GTK_RESPONSE_YES);
                no_seen = label(GTK_RESPONSE_NO);
                gtk_dialog_response(dialog, GTK_RESPONSE_YES);
                found = true;
            }
            g_list_free(tops);
            return found;
        });
        sources.deadline();
        return {};
    };
    hooks.commands = [&](CommandCall& call) {
        answered = call.args_json;
        call.reply(CommandReply::value("null"));
        (*shell)->close_window("main");
        return true;
    };
    (*shell)->run(std::move(hooks));
    EXPECT_EQ(text_seen, "Hapus file foto dari penyimpanan?");
    EXPECT_EQ(yes_seen, "Hapus");
    EXPECT_EQ(no_seen, "Batal");
    EXPECT_EQ(answered, R"({"yes":true})");
}

// Once the loop has ended, the exit waits for the commands already clicked;
// what they ask of the windows from their own threads is not done there (nor
// anywhere): GTK and WebKit are called only from the loop's thread.
TEST(GtkShell, AfterTheLoopEndsACommandThreadsRequestsAreNotRunOnIt) {
    auto ctx = build_app_context(PageFiles());
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        sources.poll([] {
            gtk_main_quit();  // as Ctrl-C does: the window is still there
            return true;
        });
        return {};
    };
    std::atomic<bool> ran_off_main{false};
    bool ran_on_main = false, has_main = true;
    hooks.on_exit = [&] {
        std::thread command([&] {
            (*shell)->emit("ping", R"({"n":1})");
            (*shell)->run_on_main([&] { ran_off_main = true; });
            has_main = (*shell)->has_window("main");
        });
        command.join();
        // The exit itself runs on the loop's thread and may still ask.
        (*shell)->run_on_main([&] { ran_on_main = true; });
    };
    (*shell)->run(std::move(hooks));
    EXPECT_FALSE(ran_off_main) << "a command thread's request ran on that thread";
    EXPECT_FALSE(has_main) << "the window was looked up from a command thread";
    EXPECT_TRUE(ran_on_main);
}

// The photo dialog's download: bytes the page made, handed to the web view as
// an object address (and let go of at once, as the console does), land in the
// user's download folder under their name, beside (never over) a file already
// there; other addresses stay refused. The page leaves only once the file has
// landed (a navigation under way would end the download's own), and reads
// where it is once the shell has refused the address it went to.
TEST(GtkShell, ThePagesOwnFileIsSavedInTheDownloadFolderBesideAnExistingOne) {
    static const std::string index =
        "<!doctype html><html><head><script defer src=\"/save.js\"></script></head><body></body></html>";
    static const std::string script = R"(
const k = window.__KESTROVA__;
const url = URL.createObjectURL(new Blob([new Uint8Array([255, 216, 255, 217])], { type: "image/jpeg" }));
const a = document.createElement("a");
a.href = url;
a.download = "kestrova-1a2b3c4d.jpg";
document.body.appendChild(a);
a.click();
a.remove();
URL.revokeObjectURL(url);
k.listen("refused", () => k.invoke("after", { href: window.location.href }));
k.invoke("clicked", {}).then(() => { window.location.href = "data:text/html,elsewhere"; });
)";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/save.js", script)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    std::vector<std::string> hashes{script_hash(script)};

    // A download folder of this test's own, as the user's settings name it.
    gchar* tmp = g_dir_make_tmp("kestrova-download-XXXXXX", nullptr);
    ASSERT_TRUE(tmp);
    const std::filesystem::path root = tmp;
    g_free(tmp);
    const std::filesystem::path folder = root / "Unduhan";
    std::filesystem::create_directories(root / "config");
    g_file_set_contents((root / "config" / "user-dirs.dirs").c_str(),
                        ("XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n").c_str(), -1, nullptr);
    g_setenv("XDG_CONFIG_HOME", (root / "config").c_str(), TRUE);
    g_reload_user_special_dirs_cache();
    std::filesystem::create_directories(folder);
    g_file_set_contents((folder / "kestrova-1a2b3c4d.jpg").c_str(), "older", -1, nullptr);
    static std::filesystem::path saved;
    saved = folder / "kestrova-1a2b3c4d (1).jpg";

    auto ctx = build_app_context(PageFiles(files, hashes));
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    std::string after;
    bool landed = false;
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        sources.poll([&] {
            gchar* bytes = nullptr;
            gsize n = 0;
            if (!g_file_get_contents(saved.c_str(), &bytes, &n, nullptr)) return false;
            landed = n == 4 && std::memcmp(bytes, "\xff\xd8\xff\xd9", 4) == 0;
            g_free(bytes);
            return landed;
        });
        sources.deadline();
        return {};
    };
    // The page's way off the app's origin: once the shell has decided on it,
    // the page (still there when it was refused) says where it is.
    NavigationsDecided decided([&](const std::string& uri) {
        if (uri.starts_with("data:")) (*shell)->emit("refused", "null");
    });
    hooks.commands = [&](CommandCall& call) {
        if (call.name == "clicked") {
            // Answered once the file has landed: only then does the page leave.
            sources.poll([&, reply = call.reply] {
                if (!landed) return false;
                reply(CommandReply::value("null"));
                return true;
            });
            return true;
        }
        after = call.args_json;
        call.reply(CommandReply::value("null"));
        (*shell)->close_window("main");
        return true;
    };
    (*shell)->run(std::move(hooks));
    g_unsetenv("XDG_CONFIG_HOME");
    g_reload_user_special_dirs_cache();

    EXPECT_TRUE(landed) << "nothing saved as " << saved;
    gchar* older = nullptr;
    ASSERT_TRUE(g_file_get_contents((folder / "kestrova-1a2b3c4d.jpg").c_str(), &older, nullptr, nullptr));
    EXPECT_STREQ(older, "older") << "the file already there is kept";
    g_free(older);
    EXPECT_EQ(after, R"({"href":"kestrova://app/index.html"})") << "other addresses are still refused";
    std::filesystem::remove_all(root);
}

// The page's process ends (a crash in the renderer, a kill): the window loads
// the page again, which answers commands and events as before, and says once
// that it was reloaded, in the language the console's page last told (its
// document is still marked Indonesian when the load ends); what the ended page
// asked (a box, a command) neither stays open nor holds anything up. A page
// that keeps ending is given up with a message instead of being loaded again
// and again.
TEST(GtkShell, APageWhoseProcessEndsIsLoadedAgainAndOneThatKeepsEndingIsGivenUp) {
    static const std::string index =
        "<!doctype html><html lang=\"id\"><head><script src=\"/page.js\"></script></head><body></body></html>";
    // Each load asks its own question: the box of one page is told from another's.
    static const std::string script = R"(
const k = window.__KESTROVA__;
k.setLanguage("en");
const me = String(Math.random());
k.listen("ping", (payload) => { k.invoke("pong", payload); });
k.invoke("started", { me });
k.confirm("Hapus file foto dari penyimpanan? " + me);
)";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/page.js", script)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    auto ctx = build_app_context(PageFiles(files, {script_hash(script)}));

    const std::set<pid_t> earlier = web_processes();  // the other tests' windows
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    Shell& sh = **shell;
    // Every end falls within one minute, however long a busy machine takes
    // to load the page again.
    const auto frozen = std::chrono::steady_clock::now();
    gtk::set_page_end_clock([frozen] { return frozen; });
    struct Thaw {
        ~Thaw() { gtk::set_page_end_clock({}); }
    } thaw;

    int starts = 0, killed = 0;
    std::string pong, notice_after_reload, notice_at_end, question;
    std::vector<std::string> boxes_before_end, boxes_after_reload, boxes_at_end{"(not looked at)"};
    std::function<void(CommandReply)> first_pages_reply;
    Sources sources;
    // Once the current page's question shows (and, for a page loaded again,
    // the bar saying so), `also` runs and the page's process is killed.
    auto end_page = [&](std::function<void()> also = {}) {
        sources.poll([&, also] {
            auto boxes = boxes_shown();
            if (std::find(boxes.begin(), boxes.end(), question) == boxes.end()) return false;
            if (also && notice_shown("Kestrova Assistant").empty()) return false;
            if (also) also();
            if (killed == 0) boxes_before_end = boxes;
            kill_pages(earlier);
            if (++killed == gtk::kPageEndsReloaded + 1) {
                // Given up (its notice shows), or loaded once more.
                sources.poll([&] {
                    notice_at_end = notice_shown("Kestrova Assistant");
                    if (notice_at_end != gtk::kPageEndEnglish.given_up && starts <= killed) return false;
                    boxes_at_end = boxes_shown();
                    gtk_main_quit();
                    return true;
                });
            }
            return true;
        });
    };
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        sources.deadline();
        return {};
    };
    hooks.commands = [&](CommandCall& call) {
        if (call.name == "started") {
            ++starts;
            auto args = json::parse(call.args_json);
            const json::Value* me = args ? args->find("me") : nullptr;
            question = "Hapus file foto dari penyimpanan? " + (me ? me->string : std::string());
            if (starts == 1) {
                first_pages_reply = call.reply;  // answered only once its page is gone
                end_page();
                return true;
            }
            call.reply(CommandReply::value("null"));
            if (starts == 2) {
                first_pages_reply(CommandReply::value("null"));
                sh.emit("ping", R"({"n":2})");
            } else {
                end_page();
            }
            return true;
        }
        if (call.name == "pong") {
            pong = call.args_json;
            call.reply(CommandReply::value("null"));
            end_page([&] {
                notice_after_reload = notice_shown("Kestrova Assistant");
                boxes_after_reload = boxes_shown();
            });
            return true;
        }
        return false;
    };
    sh.run(std::move(hooks));

    ASSERT_GE(killed, 1) << "the page never started";
    EXPECT_EQ(boxes_before_end.size(), 1u) << "the page's question was open when its process ended";
    EXPECT_EQ(pong, R"({"n":2})") << "the page loaded again answers events and commands";
    EXPECT_EQ(notice_after_reload, gtk::kPageEndEnglish.reloaded) << "in the language the page told";
    EXPECT_EQ(boxes_after_reload.size(), 1u) << "the ended page's question is closed; only the new page's shows";
    EXPECT_EQ(killed, gtk::kPageEndsReloaded + 1);
    EXPECT_EQ(starts, gtk::kPageEndsReloaded + 1) << "a page that keeps ending is not loaded again";
    EXPECT_EQ(notice_at_end, gtk::kPageEndEnglish.given_up);
    EXPECT_EQ(boxes_at_end, std::vector<std::string>{}) << "a box of the given-up page stays open";
}

// The web views shown (in visible windows), or those of the window `title`.
std::vector<WebKitWebView*> views_shown(const char* title = nullptr) {
    std::vector<WebKitWebView*> out;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (!gtk_widget_get_visible(GTK_WIDGET(l->data)) || (title && (!t || std::string_view(t) != title))) continue;
        std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
            if (WEBKIT_IS_WEB_VIEW(w)) out.push_back(WEBKIT_WEB_VIEW(w));
            if (!GTK_IS_CONTAINER(w)) return;
            GList* children = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
            g_list_free(children);
        };
        walk(GTK_WIDGET(l->data));
    }
    g_list_free(tops);
    return out;
}

// A console given up, at the start (the guardian gave it up) or because its
// page kept ending in this process, keeps no web view in any window, the
// live wall's too, and no page process: one that died as it started would
// take the whole process down, and printing with it. A window built later
// gets none either, and events still go out. Only a give-up in this process
// is told (the guardian knows the other).
TEST(GtkShell, AConsoleGivenUpKeepsNoViewAndNoPageProcessInAnyWindow) {
    static const std::string index =
        "<!doctype html><html lang=\"id\"><head><script src=\"/page.js\"></script></head><body></body></html>";
    static const std::string script = "window.__KESTROVA__.invoke('started', {});\n";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/page.js", script),
                            compress("/live.html", "<!doctype html><html><body>live</body></html>")};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    auto ctx = build_app_context(PageFiles(files, {script_hash(script)}));
    const WindowConfig live{"live", "live.html", "Kestrova Live", 400, 300, 0, 0, false, true};
    const WindowConfig late{"late", "live.html", "Kestrova Late", 400, 300, 0, 0, false, true};
    // Every end falls within one minute, however slow the machine.
    const auto frozen = std::chrono::steady_clock::now();
    gtk::set_page_end_clock([frozen] { return frozen; });
    struct Thaw {
        ~Thaw() { gtk::set_page_end_clock({}); }
    } thaw;

    for (const bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "given up at the start" : "given up in this process");
        const std::set<pid_t> earlier = web_processes();  // the other tests' windows
        int told = 0, starts = 0;
        gtk::ShellOptions options;
        options.console_given_up = at_start;
        options.on_console_given_up = [&] { ++told; };
        auto shell = gtk::make_gtk_shell(ctx, options);
        ASSERT_TRUE(shell) << shell.error();
        std::string notice;
        std::size_t late_views = 1;
        std::set<pid_t> left;
        Sources sources;
        ShellHooks hooks;
        hooks.setup = [&]() -> std::expected<void, std::string> {
            sources.deadline();
            EXPECT_TRUE((*shell)->build_window(live));
            sources.poll([&] {
                notice = notice_shown("Kestrova Assistant");
                left.clear();
                for (pid_t p : web_processes())
                    if (!earlier.contains(p)) left.insert(p);
                if (notice != gtk::kPageEndIndonesian.given_up || !views_shown().empty() || !left.empty() ||
                    told != (at_start ? 0 : 1))
                    return false;
                EXPECT_TRUE((*shell)->build_window(late));
                late_views = views_shown("Kestrova Late").size();
                (*shell)->emit("ping", "{}");
                gtk_main_quit();
                return true;
            });
            return {};
        };
        hooks.commands = [&](CommandCall& call) {
            call.reply(CommandReply::value("null"));
            if (call.name != "started") return false;
            ++starts;
            // The console's page ends, its process stopped as a kill would.
            sources.after(0, [] {
                for (WebKitWebView* view : views_shown("Kestrova Assistant")) webkit_web_view_terminate_web_process(view);
            });
            return true;
        };
        (*shell)->run(std::move(hooks));

        EXPECT_EQ(notice, gtk::kPageEndIndonesian.given_up);
        EXPECT_EQ(views_shown().size(), 0u) << "a window kept its view";
        EXPECT_EQ(left, std::set<pid_t>{}) << "a page process is left";
        EXPECT_EQ(late_views, 0u) << "a window built after the give-up got a view";
        EXPECT_EQ(starts, at_start ? 0 : gtk::kPageEndsReloaded + 1);
        EXPECT_EQ(told, at_start ? 0 : 1);
    }
}

// The core's dialogs a command of the console asked for (a report's export
// and import, the print dialog) belong to the page that asked: when its
// process ends they close as cancelled, and none stays over the page loaded
// in its place to act on a choice made there.
TEST(GtkShell, TheCoresDialogsForAPageWhoseProcessEndsCloseAsCancelled) {
    enum class Kind { Export, Import, Print };
    struct Case {
        Kind kind;
        const char* title;
    } cases[] = {
        {Kind::Export, "Ekspor laporan cetak"},
        {Kind::Import, "Impor laporan"},
        {Kind::Print, "Pilih printer"},
    };
    static const std::string index =
        "<!doctype html><html><head><script src=\"/ask.js\"></script></head><body></body></html>";
    static const std::string script = "window.__KESTROVA__.invoke('ask', {});";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/ask.js", script)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.title);
        auto ctx = build_app_context(PageFiles(files, {script_hash(script)}));
        const std::set<pid_t> earlier = web_processes();
        auto shell = gtk::make_gtk_shell(ctx);
        ASSERT_TRUE(shell) << shell.error();
        Shell& sh = **shell;
        int asks = 0;
        bool open_over_the_new_page = false;
        std::atomic<bool> answered{false};
        std::optional<bool> chose_nothing;
        std::thread asker;
        Sources sources;
        ShellHooks hooks;
        hooks.setup = [&]() -> std::expected<void, std::string> {
            sources.deadline();
            return {};
        };
        hooks.commands = [&](CommandCall& call) {
            if (++asks > 1) {
                // The page loaded again: an operator who finds the dialog
                // still there confirms it.
                call.reply(CommandReply::value("null"));
                for (GtkWindow* w : shown_windows(k.title)) {
                    open_over_the_new_page = true;
                    gtk_dialog_response(GTK_DIALOG(w), GTK_IS_FILE_CHOOSER(w) ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_OK);
                }
                sources.poll([&] {
                    if (!answered) return false;
                    gtk_main_quit();
                    return true;
                });
                return true;
            }
            // As the core's commands do: the dialog is asked from the
            // command's thread, which answers the page once it has closed.
            asker = std::thread([&, reply = call.reply] {
                switch (k.kind) {
                    case Kind::Export: {
                        auto a = sh.file_dialogs()->save({k.title, {{"CSV", {"csv"}}}, "laporan.csv"});
                        chose_nothing = a && !a->has_value();
                        break;
                    }
                    case Kind::Import: {
                        auto a = sh.file_dialogs()->open({k.title, {{"CSV", {"csv"}}}, false});
                        chose_nothing = a && !a->has_value();
                        break;
                    }
                    case Kind::Print: {
                        auto a = sh.print_panel()->run(std::nullopt, std::nullopt);
                        chose_nothing = a && !a->has_value();
                        break;
                    }
                }
                answered = true;
                reply(CommandReply::value("null"));
            });
            sources.poll([&] {
                if (shown_windows(k.title).empty()) return false;
                kill_pages(earlier);
                return true;
            });
            return true;
        };
        (*shell)->run(std::move(hooks));
        if (asker.joinable()) asker.join();
        EXPECT_EQ(asks, 2) << "the page was not loaded again";
        EXPECT_FALSE(open_over_the_new_page) << "the dialog stayed open over the page loaded again";
        EXPECT_EQ(chose_nothing, std::optional<bool>(true)) << "the dialog was not closed as cancelled";
    }
}

// Everything the page has in flight as its process ends: commands waiting
// for their answers (a slow one, one waiting for the core's save dialog, one
// for the print dialog), its own question and open dialog, events on their
// way. The ended page is answered nowhere and nothing of it is touched: the
// answers that come later go nowhere, its dialogs close, the page loaded
// again works. Round after round, as an operator's evening of page ends.
TEST(GtkShell, APageWhoseProcessEndsWithCommandsBoxesAndDialogsInFlightLeavesNothingBehind) {
    static const std::string index =
        "<!doctype html><html lang=\"id\"><head><script src=\"/busy.js\"></script></head><body></body></html>";
    static const std::string script = R"(
const k = window.__KESTROVA__;
k.setLanguage("en");
k.listen("ping", (payload) => { k.invoke("pong", payload).catch(() => {}); });
k.invoke("slow", {}).catch(() => {});
k.invoke("export", {}).catch(() => {});
k.invoke("print", {}).catch(() => {});
k.confirm("Hapus file foto dari penyimpanan?", { yes: "Delete", no: "Cancel" });
k.openDialog({ title: "Pilih folder Drive", directory: true });
k.invoke("started", {});
)";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/busy.js", script)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        auto ctx = build_app_context(PageFiles(files, {script_hash(script)}));
        const std::set<pid_t> earlier = web_processes();
        auto shell = gtk::make_gtk_shell(ctx);
        ASSERT_TRUE(shell) << shell.error();
        Shell& sh = **shell;

        // The commands' threads: the slow ones answer once the page that
        // asked has ended (or the round is over).
        std::mutex mutex;
        std::condition_variable changed;
        int ends = 0;
        bool over = false;
        std::vector<std::thread> threads;
        std::atomic<int> dialogs_cancelled{0}, dialogs_chosen{0};
        const auto on_thread = [&](std::function<void()> fn) { threads.emplace_back(std::move(fn)); };

        int starts = 0, pongs = 0;
        std::vector<std::string> seen;  // what showed once each reloaded page had opened its own
        std::vector<std::string> notices;
        Sources sources;
        // Each page's export dialog is named after the page: one of an
        // ended page is told from the one of the page loaded in its place.
        const auto export_title = [](int page) { return "Ekspor laporan cetak " + std::to_string(page); };
        const auto everything_open = [&](int page) {
            return boxes_shown().size() >= 1 && !shown_windows("Pilih folder Drive").empty() &&
                   !shown_windows(export_title(page)).empty() && !shown_windows("Choose a printer").empty();
        };
        const auto count_open = [&](int pages) {
            std::size_t exports = 0;
            for (int page = 0; page < pages; ++page) exports += shown_windows(export_title(page)).size();
            return "boxes " + std::to_string(boxes_shown().size()) + ", page dialogs " +
                   std::to_string(shown_windows("Pilih folder Drive").size()) + ", exports " +
                   std::to_string(exports) + ", print dialogs " +
                   std::to_string(shown_windows("Choose a printer").size());
        };
        ShellHooks hooks;
        hooks.setup = [&]() -> std::expected<void, std::string> {
            sources.deadline(300);
            return {};
        };
        hooks.commands = [&](CommandCall& call) {
            const int page = ends;
            if (call.name == "slow") {
                on_thread([&, page, reply = call.reply] {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return ends > page || over; });
                    lock.unlock();
                    reply(CommandReply::value("null"));
                });
                return true;
            }
            if (call.name == "export" || call.name == "print") {
                on_thread([&, page, reply = call.reply, print = call.name == "print"] {
                    bool nothing;
                    if (print) {
                        auto a = sh.print_panel()->run(std::nullopt, std::nullopt);
                        nothing = a && !a->has_value();
                    } else {
                        auto a = sh.file_dialogs()->save({export_title(page), {}, "laporan.csv"});
                        nothing = a && !a->has_value();
                    }
                    ++(nothing ? dialogs_cancelled : dialogs_chosen);
                    reply(CommandReply::value("null"));
                });
                return true;
            }
            if (call.name == "pong") {
                ++pongs;
                call.reply(CommandReply::value("null"));
                return true;
            }
            if (call.name != "started") return false;
            ++starts;
            call.reply(CommandReply::value("null"));
            sources.poll([&, page] {
                if (!everything_open(page)) return false;
                // A page loaded again says so once its load has ended.
                if (page > 0 && notice_shown("Kestrova Assistant").empty()) return false;
                if (page > 0) {
                    seen.push_back(count_open(page + 1));
                    notices.push_back(notice_shown("Kestrova Assistant"));
                }
                if (page == 2) {
                    // The last page of the round: it answers, then its window goes.
                    sh.emit("ping", "{}");
                    sources.poll([&] {
                        if (pongs == 0) return false;
                        // Destroyed: a modal dialog keeps a close from reaching it.
                        (void)sh.destroy_window("main");
                        return true;
                    });
                    return true;
                }
                sh.emit("ping", "{}");  // on its way as the page ends
                kill_pages(earlier);
                sh.emit("ping", "{}");
                {
                    std::lock_guard lock(mutex);
                    ++ends;
                }
                changed.notify_all();
                return true;
            });
            return true;
        };
        sh.run(std::move(hooks));
        {
            std::lock_guard lock(mutex);
            over = true;
        }
        changed.notify_all();
        for (auto& t : threads) t.join();

        EXPECT_EQ(starts, 3) << "the page was not loaded again after each end";
        const std::string one_each = "boxes 1, page dialogs 1, exports 1, print dialogs 1";
        EXPECT_EQ(seen, (std::vector<std::string>{one_each, one_each})) << "an ended page's dialog stayed open";
        EXPECT_EQ(notices, (std::vector<std::string>(2, gtk::kPageEndEnglish.reloaded)));
        EXPECT_GE(pongs, 1) << "the page loaded last answered no event";
        EXPECT_EQ(dialogs_chosen.load(), 0) << "a dialog answered a choice nobody made";
        EXPECT_EQ(dialogs_cancelled.load(), 6) << "each core dialog of each page closes as cancelled";
        EXPECT_EQ(boxes_shown(), std::vector<std::string>{}) << "a box outlived its window";
    }
}

// Booth computers often have no GPU: the software renderer standing in for
// one crashes the painting threads WebKit would run on it. The pages are
// drawn without hardware acceleration and their processes paint on the CPU.
TEST(GtkShell, ThePagesAreDrawnWithoutTheGpu) {
    static const std::string index =
        "<!doctype html><html><head><script src=\"/ready.js\"></script></head><body></body></html>";
    static const std::string script = "window.__KESTROVA__.invoke('ready', {});";
    std::vector<Blob> blobs{compress("/index.html", index), compress("/ready.js", script)};
    std::vector<EmbeddedFile> files;
    for (auto& b : blobs) files.push_back({b.path.c_str(), b.data.data(), b.data.size()});
    auto ctx = build_app_context(PageFiles(files, {script_hash(script)}));
    const std::set<pid_t> earlier = web_processes();
    auto shell = gtk::make_gtk_shell(ctx);
    ASSERT_TRUE(shell) << shell.error();
    std::optional<WebKitHardwareAccelerationPolicy> policy;
    std::vector<std::string> painting;  // each page process's WEBKIT_SKIA_ENABLE_CPU_RENDERING
    Sources sources;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        sources.deadline();
        return {};
    };
    hooks.commands = [&](CommandCall& call) {
        call.reply(CommandReply::value("null"));
        for (GtkWindow* w : shown_windows("Kestrova Assistant")) {
            std::function<void(GtkWidget*)> find = [&](GtkWidget* widget) {
                if (WEBKIT_IS_WEB_VIEW(widget))
                    policy = webkit_settings_get_hardware_acceleration_policy(
                        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget)));
                else if (GTK_IS_CONTAINER(widget))
                    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* c, gpointer p) {
                        (*static_cast<std::function<void(GtkWidget*)>*>(p))(c);
                    }, &find);
            };
            find(GTK_WIDGET(w));
        }
        for (pid_t pid : web_processes()) {
            if (earlier.contains(pid)) continue;
            std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
            std::string value = "(unset)";
            for (std::string entry; std::getline(in, entry, '\0');)
                if (entry.starts_with("WEBKIT_SKIA_ENABLE_CPU_RENDERING=")) value = entry.substr(entry.find('=') + 1);
            painting.push_back(value);
        }
        (*shell)->close_window("main");
        return true;
    };
    (*shell)->run(std::move(hooks));
    EXPECT_EQ(policy, std::optional(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER));
    EXPECT_EQ(painting, std::vector<std::string>{"1"});
}

// The stop begins as the loop ends: the windows hide at once, and the core's
// stop marks the lock a moment later (here held back, as a slow exit would).
// A start in that gap reads the instance as running, as does one whose
// request was still waiting in the socket's queue when the window closed;
// neither may end as if the window had come forward: each waits for the stop
// and then goes on with its own window. Before the stop, a start is answered
// and ends.
TEST(GtkShell, AStartAsTheWindowsHideWaitsForTheStopInsteadOfEndingWithoutAWindow) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool asks_before_the_close;  // else once the windows have hidden on SIGTERM
    } cases[] = {
        {"its request is queued as the window closes", true},
        {"it asks once the windows have hidden", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto ctx = build_app_context(PageFiles());
        auto shell = gtk::make_gtk_shell(ctx, true);
        ASSERT_TRUE(shell) << shell.error();
        auto data_dir = (*shell)->app_data_dir();
        ASSERT_TRUE(data_dir) << data_dir.error();
        std::filesystem::create_directories(*data_dir);
        std::atomic<int> said_before{0}, said{0};
        const auto second_start = [dir = *data_dir](std::atomic<int>& said) {
            return std::async(std::launch::async, [dir, &said] {
                return running_instance_took_the_start(dir, [&] { ++said; },
                                                       [&] { return gtk::ask_running_instance_to_show(dir); }, 20ms);
            });
        };

        int lock = -1;
        std::future<bool> before, in_gap;
        Sources sources;
        ShellHooks hooks;
        hooks.setup = [&]() -> std::expected<void, std::string> {
            // The holder's lock, as the core's setup takes it.
            lock = ::open((*data_dir / kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return std::unexpected(std::string("no lock"));
            mark_instance_running(lock);
            before = second_start(said_before);
            // Once that start is answered, the stop comes.
            sources.poll([&] {
                if (before.wait_for(0s) != std::future_status::ready) return false;
                if (!k.asks_before_the_close) {
                    std::raise(SIGTERM);
                    return true;
                }
                in_gap = second_start(said);
                std::this_thread::sleep_for(300ms);  // its request waits in the queue: the loop is held here
                GList* tops = gtk_window_list_toplevels();
                for (GList* l = tops; l; l = l->next) {
                    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
                    if (title && std::string_view(title) == "Kestrova Assistant" && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                        gtk_widget_destroy(GTK_WIDGET(l->data));  // the last window: the loop ends
                }
                g_list_free(tops);
                return true;
            });
            sources.deadline();
            return {};
        };
        bool window_shown_in_gap = true, waited_in_gap = false, waited_for_the_end = false;
        std::optional<bool> took_it, window_shown_at_loop_end;
        // Whether the console's window is on screen.
        const auto console_shown = [] {
            bool shown = false;
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next) {
                const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
                shown = shown || (title && std::string_view(title) == "Kestrova Assistant" &&
                                  gtk_widget_get_visible(GTK_WIDGET(l->data)));
            }
            g_list_free(tops);
            return shown;
        };
        // The core marks its lock here; the windows must still be up.
        hooks.on_loop_end = [&] { window_shown_at_loop_end = console_shown(); };
        hooks.on_exit = [&] {
            // The pause between the windows' hiding and the core's stop.
            window_shown_in_gap = console_shown();
            if (!in_gap.valid()) in_gap = second_start(said);
            waited_in_gap = in_gap.wait_for(1s) == std::future_status::timeout;
            mark_instance_stopping(lock);  // the core's stop begins
            waited_for_the_end = in_gap.wait_for(300ms) == std::future_status::timeout;
            ::close(lock);  // the process ends
            if (in_gap.wait_for(10s) == std::future_status::ready) took_it = in_gap.get();
        };
        (*shell)->run(std::move(hooks));

        ASSERT_TRUE(before.valid());
        EXPECT_TRUE(before.get()) << "a start while the window is up is answered and ends";
        EXPECT_EQ(said_before.load(), 0);
        EXPECT_FALSE(window_shown_in_gap) << "the window had not gone yet";
        if (k.asks_before_the_close) {
            // The test closed that window itself; the loop's end came after.
            EXPECT_TRUE(window_shown_at_loop_end.has_value()) << "the loop's end was not told before the windows hid";
        } else {
            EXPECT_EQ(window_shown_at_loop_end, std::optional<bool>(true))
                << "the loop's end (where the lock is marked) came after the windows hid";
        }
        EXPECT_TRUE(waited_in_gap) << "a start in the gap ended as if the window had come forward";
        EXPECT_TRUE(waited_for_the_end) << "a start did not wait for the stopping instance";
        EXPECT_EQ(took_it, std::optional<bool>(false)) << "the start goes on with its own window";
        EXPECT_EQ(said.load(), 1) << "the start says once that it waits";
    }
}

int main(int argc, char** argv) {
    // A data folder of this run's own for the single-instance test: the
    // user's is never touched.
    gchar* data_home = g_dir_make_tmp("kestrova-shell-data-XXXXXX", nullptr);
    if (data_home) g_setenv("XDG_DATA_HOME", data_home, TRUE);
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (data_home) std::filesystem::remove_all(data_home);
    g_free(data_home);
    return failed;
}
