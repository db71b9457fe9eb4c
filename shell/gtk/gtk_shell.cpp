#include "gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "bridge.js.h"
#include "download_policy.h"
#include "json/json.h"
#include "gtk_file_dialogs.h"
#include "gtk_opener.h"
#include "gtk_print_panel.h"
#include "main_thread.h"
#include "open_dialogs.h"
#include "single_instance.h"

namespace kestrova::gtk {

namespace {

PageEndClock& page_end_clock() {
    static PageEndClock clock;
    return clock;
}

// A text as a JSON string, quotes included.
std::string json_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}


class GtkShell;

struct WindowEntry {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<std::function<void()>> on_destroyed;
    // The last position asked for, in physical pixels: the display the window
    // is going to be on before the window manager has moved it there.
    std::optional<std::pair<int, int>> requested_position;
    std::string page_uri;
    // The bar above the page that says what became of it, and its text.
    GtkWidget* notice = nullptr;
    GtkWidget* notice_text = nullptr;
    // When the page's process ended, within the last minute.
    std::vector<std::chrono::steady_clock::time_point> page_ends;
    bool say_reloaded = false;  // once the page loaded again
};

// What a request for a window answers once the main loop has ended.
constexpr std::string_view kStopping = "Assistant sedang berhenti: jendela tidak lagi dapat diubah";

std::string unknown_window(std::string_view label) { return "jendela " + std::string(label) + " tidak ditemukan"; }

// The stop (a signal, the last window closed): a dialog of ours that is open
// would hold the main loop in its own until it closed, so each is closed as
// cancelled first.
void end_main_loop() {
    close_dialogs_for_stop();
    gtk_main_quit();
}

// A monitor as a display in physical pixels.
DisplayInfo display_info(GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1) scale = 1;
    DisplayInfo d;
    const char* model = gdk_monitor_get_model(m);
    const char* maker = gdk_monitor_get_manufacturer(m);
    if (model && *model) {
        d.name = model;
    } else if (maker && *maker) {
        d.name = maker;
    }
    d.x = r.x * scale;
    d.y = r.y * scale;
    d.width = static_cast<std::uint32_t>(r.width * scale);
    d.height = static_cast<std::uint32_t>(r.height * scale);
    return d;
}

int monitor_index(GdkDisplay* display, GdkMonitor* m) {
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
        if (gdk_display_get_monitor(display, i) == m) return i;
    return -1;
}

// What a window's callbacks (its page's messages, the scheme that serves its
// page) hold of the shell. The windows outlive the shell: the process ends
// first in the program, and in the shell's tests the next shell runs while
// the last one's windows are still there. A callback that comes after the
// shell has gone finds it gone.
struct ShellRef {
    GtkShell* shell;
    std::weak_ptr<int> alive;
    GtkShell* get() const { return alive.expired() ? nullptr : shell; }
};

struct MessageContext {
    ShellRef shell;
    std::string label;
};

class GtkShell final : public Shell {
public:
    GtkShell(const AppContext& ctx, ShellOptions options)
        : ctx_(ctx), options_(std::move(options)), file_dialogs_(make_gtk_file_dialogs(*this, ctx_.main_window.label)) {
        if (options_.remember_language) console_language_ = stored_language();
    }

    // The windows outlive the shell (the process ends first); their pages'
    // ends, loads and messages no longer come here, and the commands still
    // waiting for an answer are let go.
    ~GtkShell() override {
        for (auto& [label, w] : windows_) {
            if (w.view) g_signal_handlers_disconnect_by_data(w.view, this);
            if (w.window) g_signal_handlers_disconnect_by_data(w.window, this);
        }
        alive_.reset();
        if (console_load_) g_source_remove(console_load_);
        if (drop_views_) g_source_remove(drop_views_);
        for (auto& [id, r] : std::exchange(replies_, {})) release_reply(r, "Assistant berhenti");
    }

    std::expected<std::filesystem::path, std::string> app_data_dir() override {
        return user_data_dir(ctx_.identifier);
    }

    int run(ShellHooks hooks) override {
        hooks_ = std::move(hooks);
        take_earlier_console_ends();
        // A console given up has no web context: nothing is there that could
        // start a page process.
        if (!console_given_up_) {
            web_context_ = webkit_web_context_new();
            webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(),
                                                   &GtkShell::serve_page, new ShellRef{this, alive_},
                                                   [](gpointer p) { delete static_cast<ShellRef*>(p); });
            auto* security = webkit_web_context_get_security_manager(web_context_);
            webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
            g_signal_connect(web_context_, "download-started", G_CALLBACK(&GtkShell::download_started), nullptr);
        }

        // Each stays handled until the loop ends; the exit hook then counts
        // them itself, so a second Ctrl-C does not cut the stop short.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            g_unix_signal_add(sig, [](gpointer) -> gboolean {
                if (gtk_main_level() > 0) end_main_loop();
                return G_SOURCE_CONTINUE;
            }, nullptr);
        }

        create_window(ctx_.main_window);
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* self = static_cast<GtkShell*>(p);
                if (self->hooks_.setup) {
                    if (auto r = self->hooks_.setup(); !r) {
                        std::fprintf(stderr, "%s\n", r.error().c_str());
                        std::fflush(stderr);
                        std::_Exit(1);
                    }
                    // The setup holds the single-instance lock now.
                    if (self->options_.single_instance) self->answer_show_requests();
                }
                if (self->console_load_deferred_) self->load_console_after_pause();
                return G_SOURCE_REMOVE;
            },
            this);
        allow_dialogs();
        main_loop_started();
        gtk_main();
        if (hooks_.on_loop_end) hooks_.on_loop_end();
        // A second start that asked for the window and was not answered is
        // refused now, and asks again until it finds the stop marked.
        if (show_requests_) g_source_remove(std::exchange(show_requests_, 0));
        if (console_load_) g_source_remove(std::exchange(console_load_, 0));
        if (drop_views_) g_source_remove(std::exchange(drop_views_, 0));
        // From here on nothing runs on the loop: the replies and pushes of the
        // commands the exit waits for are dropped, and their requests for the
        // windows answer as if the windows were gone.
        main_loop_ended();
        // The windows go at once: the stop may still wait for the print
        // system to answer the sheets it is taking.
        for (auto& [label, w] : windows_)
            if (w.window) gtk_widget_hide(w.window);
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
        if (hooks_.on_exit) hooks_.on_exit();
        return 0;
    }

    void emit(std::string_view event, std::string_view payload_json) override {
        std::string script = "window.__KESTROVA_EVENT__ && window.__KESTROVA_EVENT__(" + json_string(event) + ", " +
                             std::string(payload_json) + ");";
        post_to_main([this, script = std::move(script)] {
            for (auto& [label, w] : windows_) {
                if (w.view) webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                                nullptr, nullptr);
            }
        });
    }

    // Once the main loop has ended, `work` is not run: the callers keep the
    // answer they began with (a dialog cancelled, no such window).
    void run_on_main(std::function<void()> work) override { (void)run_on_main_thread(std::move(work)); }

    bool has_window(std::string_view label) override {
        return on_main<bool>([&] { return windows_.contains(std::string(label)); }, false);
    }

    void close_window(std::string_view label) override {
        run_on_main([&] {
            auto it = windows_.find(std::string(label));
            if (it != windows_.end()) gtk_window_close(GTK_WINDOW(it->second.window));
        });
    }

    void on_window_destroyed(std::string_view label, std::function<void()> handler) override {
        run_on_main([&] {
            auto it = windows_.find(std::string(label));
            if (it != windows_.end()) it->second.on_destroyed.push_back(std::move(handler));
        });
    }

    // ---- windows and displays ----

    std::expected<void, std::string> build_window(const WindowConfig& cfg) override {
        return on_main<std::expected<void, std::string>>(
            [&]() -> std::expected<void, std::string> {
                if (windows_.contains(cfg.label)) return std::unexpected("jendela " + cfg.label + " sudah ada");
                create_window(cfg);
                return {};
            },
            std::unexpected(std::string(kStopping)));
    }

    std::expected<void, std::string> destroy_window(std::string_view label) override {
        return with_window<void>(label, [](WindowEntry& w) -> std::expected<void, std::string> {
            gtk_widget_destroy(w.window);  // the destroy handlers run inside
            return {};
        });
    }

    std::expected<std::vector<DisplayInfo>, std::string> displays(std::string_view label) override {
        return with_window<std::vector<DisplayInfo>>(label, [](WindowEntry& w) -> std::expected<std::vector<DisplayInfo>, std::string> {
            GdkDisplay* display = gtk_widget_get_display(w.window);
            std::vector<DisplayInfo> out;
            int n = gdk_display_get_n_monitors(display);
            for (int i = 0; i < n; ++i) out.push_back(display_info(gdk_display_get_monitor(display, i)));
            return out;
        });
    }

    std::expected<std::optional<DisplayInfo>, std::string> current_display(std::string_view label) override {
        return with_window<std::optional<DisplayInfo>>(
            label, [](WindowEntry& w) -> std::expected<std::optional<DisplayInfo>, std::string> {
                GdkWindow* gdk = gtk_widget_get_window(w.window);
                if (!gdk) return std::optional<DisplayInfo>();
                GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(w.window), gdk);
                if (!m) return std::optional<DisplayInfo>();
                return std::optional<DisplayInfo>(display_info(m));
            });
    }

    std::expected<bool, std::string> is_fullscreen(std::string_view label) override {
        return with_window<bool>(label, [](WindowEntry& w) -> std::expected<bool, std::string> { return fullscreen_now(w); });
    }

    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
        auto asked = with_window<bool>(label, [on](WindowEntry& w) -> std::expected<bool, std::string> {
            if (!on) {
                gtk_window_unfullscreen(GTK_WINDOW(w.window));
            } else {
                // The display the window is on, or is being moved to.
                GdkDisplay* display = gtk_widget_get_display(w.window);
                GdkMonitor* m = nullptr;
                if (w.requested_position) {
                    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
                    m = gdk_display_get_monitor_at_point(display, w.requested_position->first / scale,
                                                         w.requested_position->second / scale);
                } else if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
                    m = gdk_display_get_monitor_at_window(display, gdk);
                }
                int index = m ? monitor_index(display, m) : -1;
                if (index >= 0) {
                    gtk_window_fullscreen_on_monitor(GTK_WINDOW(w.window), gtk_widget_get_screen(w.window), index);
                } else {
                    gtk_window_fullscreen(GTK_WINDOW(w.window));
                }
            }
            return gtk_widget_get_mapped(w.window);
        });
        if (!asked) return std::unexpected(asked.error());
        // The window manager answers in its own time: wait (off the main
        // thread) until the window is in the state asked for.
        if (*asked) wait_until(label, [on](WindowEntry& w) { return fullscreen_now(w) == on; });
        return {};
    }

    std::expected<void, std::string> set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
        return with_window<void>(label, [x, y](WindowEntry& w) -> std::expected<void, std::string> {
            int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
            w.requested_position = std::make_pair(x, y);
            gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
            return {};
        });
    }

    std::expected<void, std::string> show_window(std::string_view label) override {
        auto shown = with_window<void>(label, [](WindowEntry& w) -> std::expected<void, std::string> {
            gtk_widget_show(w.window);
            return {};
        });
        if (!shown) return shown;
        wait_until(label, [](WindowEntry& w) { return gtk_widget_get_mapped(w.window) != FALSE; });
        return {};
    }

    std::expected<void, std::string> focus_window(std::string_view label) override {
        return with_window<void>(label, [](WindowEntry& w) -> std::expected<void, std::string> {
            gtk_window_present(GTK_WINDOW(w.window));
            return {};
        });
    }

    std::shared_ptr<PrintPanel> print_panel() override {
        if (!print_panel_)
            print_panel_ = make_gtk_print_panel(*this, [this] { return console_language(); }, ctx_.main_window.label);
        return print_panel_;
    }

    std::shared_ptr<Opener> opener() override { return opener_; }
    std::shared_ptr<FileDialogs> file_dialogs() override { return file_dialogs_; }

private:
    // The console's language ("id" or "en"; the page keeps the operator's
    // choice in its own storage) as its page last told it, kept across the
    // page's reloads and, with remember_language, across runs; empty until
    // the page has told it. Read from any thread.
    std::string console_language() {
        std::lock_guard lock(language_mutex_);
        return console_language_;
    }

    // The page told its language (main thread). A remembered one is written
    // to the data folder when it changes.
    void set_console_language(std::string lang) {
        {
            std::lock_guard lock(language_mutex_);
            if (lang == console_language_) return;
            console_language_ = lang;
        }
        if (!options_.remember_language || (lang != "id" && lang != "en")) return;
        auto data_dir = app_data_dir();
        if (!data_dir) return;
        if (auto r = write_file_atomic(*data_dir / kConsoleLanguageFile, lang + "\n"); !r)
            std::fprintf(stderr, "bahasa konsol tidak tersimpan: %s\n", r.error().c_str());
    }

    // The language the console last told in an earlier run; empty when none
    // is kept.
    std::string stored_language() {
        auto data_dir = app_data_dir();
        if (!data_dir) return {};
        auto text = read_file_head(*data_dir / kConsoleLanguageFile, 8);
        if (!text) return {};
        const std::string lang = text->substr(0, text->find('\n'));
        return lang == "id" || lang == "en" ? lang : std::string();
    }

    // Once this instance holds the data folder, a second start asks it to
    // bring the console window to the front.
    void answer_show_requests() {
        auto data_dir = app_data_dir();
        if (!data_dir) return;
        auto listening = listen_for_show_requests(*data_dir, [this] {
            // Once the stop has begun the window is about to go.
            auto it = windows_.find(ctx_.main_window.label);
            if (it == windows_.end() || dialogs_refused()) return false;
            present_window(GTK_WINDOW(it->second.window));
            return true;
        });
        if (!listening)
            std::fprintf(stderr, "permintaan menampilkan jendela tidak dapat diterima: %s\n", listening.error().c_str());
        else
            show_requests_ = *listening;
    }

    // `fn`'s answer from the main thread, or `stopped` once the loop has ended.
    template <class R, class F>
    R on_main(F&& fn, R stopped) {
        std::optional<R> out;
        run_on_main([&] { out.emplace(fn()); });
        return out ? std::move(*out) : std::move(stopped);
    }

    // Runs `fn` on the main thread with the labelled window, or answers that it is missing.
    template <class T, class F>
    std::expected<T, std::string> with_window(std::string_view label, F&& fn) {
        return on_main<std::expected<T, std::string>>(
            [&]() -> std::expected<T, std::string> {
                auto it = windows_.find(std::string(label));
                if (it == windows_.end()) return std::unexpected(unknown_window(label));
                return fn(it->second);
            },
            std::unexpected(std::string(kStopping)));
    }

    static bool fullscreen_now(WindowEntry& w) {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    }

    // Polls a window's state from a command thread for up to two seconds;
    // returns at once on the main thread, which must never wait.
    template <class F>
    void wait_until(std::string_view label, F&& done) {
        if (on_main_thread()) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            auto ok = with_window<bool>(label, [&](WindowEntry& w) -> std::expected<bool, std::string> { return done(w); });
            if (!ok || *ok) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void create_window(const WindowConfig& cfg) {
        auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
        GdkGeometry geometry{};
        geometry.min_width = cfg.min_width;
        geometry.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        auto* notice = gtk_info_bar_new();
        gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice), TRUE);
        g_signal_connect(notice, "response", G_CALLBACK(+[](GtkInfoBar* bar, gint, gpointer) {
                             gtk_widget_hide(GTK_WIDGET(bar));
                         }),
                         nullptr);
        auto* notice_text = gtk_label_new("");
        gtk_label_set_line_wrap(GTK_LABEL(notice_text), TRUE);
        gtk_label_set_xalign(GTK_LABEL(notice_text), 0);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice))), notice_text);
        gtk_widget_show(notice_text);
        gtk_widget_set_no_show_all(notice, TRUE);  // shown only when it has something to say
        gtk_box_pack_start(GTK_BOX(box), notice, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);

        WindowEntry& entry = windows_[cfg.label];
        entry.window = window;
        entry.page_uri = std::string(kAppOrigin) + "/" + cfg.page;
        entry.notice = notice;
        entry.notice_text = notice_text;
        auto* label_copy = g_strdup(cfg.label.c_str());
        g_object_set_data_full(G_OBJECT(window), "kestrova-label", label_copy, g_free);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer p) {
                             static_cast<GtkShell*>(p)->window_destroyed(w);
                         }),
                         this);

        // A console given up shows no page in any window: the console's
        // window says so, in plain widgets.
        if (!console_given_up_) {
            add_view(cfg.label, entry, GTK_BOX(box));
        } else if (cfg.label == ctx_.main_window.label) {
            show_given_up(entry);
        }
        if (cfg.visible) {
            gtk_widget_show_all(window);
        } else {
            gtk_widget_show_all(box);  // shown with its window later
        }
    }

    // The window's web view, below its notice, with its page loaded (the
    // console's after a restart only once the core is set up).
    void add_view(const std::string& label, WindowEntry& entry, GtkBox* box) {
        auto* ucm = webkit_user_content_manager_new();
        std::string bridge = kBridgeScript;
        bridge.replace(bridge.find("%LABEL%"), 7, json_string(label));
        auto* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kestrova", nullptr);
        auto* mctx = new MessageContext{ShellRef{this, alive_}, label};
        g_signal_connect_data(ucm, "script-message-with-reply-received::kestrova", G_CALLBACK(&GtkShell::on_message),
                              mctx, [](gpointer p, GClosure*) { delete static_cast<MessageContext*>(p); },
                              GConnectFlags(0));

        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), nullptr);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::page_process_ended), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::page_load_changed), this);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // The pages are drawn without the GPU: a booth computer often has
        // none, and the software renderer standing in for one crashes the
        // page's process (see make_gtk_shell).
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (g_getenv("KESTROVA_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        gtk_box_pack_start(box, GTK_WIDGET(view), TRUE, TRUE, 0);
        entry.view = view;
        g_object_set_data_full(G_OBJECT(view), "kestrova-label", g_strdup(label.c_str()), g_free);
        if (load_console_after_restart(label, entry)) webkit_web_view_load_uri(view, entry.page_uri.c_str());
    }

    // The window of a page's view; none once the window is going.
    WindowEntry* entry_of(WebKitWebView* view, std::string* label = nullptr) {
        const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "kestrova-label"));
        if (!l || gtk_widget_in_destruction(GTK_WIDGET(view))) return nullptr;
        auto it = windows_.find(l);
        if (it == windows_.end() || it->second.view != view) return nullptr;
        if (label) *label = l;
        return &it->second;
    }

    static void show_notice(WindowEntry& w, GtkMessageType type, const char* text) {
        gtk_label_set_text(GTK_LABEL(w.notice_text), text);
        gtk_info_bar_set_message_type(GTK_INFO_BAR(w.notice), type);
        gtk_widget_show(w.notice);
    }

    PageEndWords page_end_words() { return console_language() == "en" ? kPageEndEnglish : kPageEndIndonesian; }

    // A page given up for ending too often, said on standard error. The
    // console's is given up for good (give_up_console).
    void give_up_page(WindowEntry& w, const std::string& label, const char* why) {
        std::fprintf(stderr,
                     "halaman jendela %s berhenti (%s) untuk ke-%zu kalinya dalam satu menit: tidak dimuat lagi\n",
                     label.c_str(), why, w.page_ends.size());
        std::fflush(stderr);
        w.say_reloaded = false;
        if (label == ctx_.main_window.label) give_up_console();
    }

    // The console's window says, in the console's language and for as long
    // as it is there, that the console is given up.
    void show_given_up(WindowEntry& w) {
        gtk_info_bar_set_show_close_button(GTK_INFO_BAR(w.notice), FALSE);
        show_notice(w, GTK_MESSAGE_ERROR, page_end_words().given_up);
    }

    // The ends of this program's earlier processes that took the console's
    // page with them, kept for the console's count; past kPageEndsReloaded
    // of them the console starts given up, as it does when the guardian
    // gave it up.
    void take_earlier_console_ends() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(options_.console_ends, [&](auto t) { return now - t >= std::chrono::minutes(1); });
        console_given_up_ = options_.console_given_up;
        if (console_given_up_ || static_cast<int>(options_.console_ends.size()) <= kPageEndsReloaded) return;
        std::fprintf(stderr,
                     "halaman jendela %s berhenti (programnya ikut berakhir) untuk ke-%zu kalinya dalam satu menit: "
                     "tidak dimuat lagi\n",
                     ctx_.main_window.label.c_str(), options_.console_ends.size());
        std::fflush(stderr);
        console_given_up_ = true;
        if (options_.on_console_given_up) options_.on_console_given_up();
    }

    // The console given up while this process runs: no window keeps a view,
    // so no page process is left or started again (a page process that dies
    // as it starts takes the whole process down, with printing). The views
    // go, each with its process, once WebKit has returned from the signal
    // that told the end; then the guardian is told.
    void give_up_console() {
        if (console_given_up_) return;
        console_given_up_ = true;
        if (console_load_) g_source_remove(std::exchange(console_load_, 0));
        if (auto it = windows_.find(ctx_.main_window.label); it != windows_.end()) show_given_up(it->second);
        drop_views_ = g_idle_add(
            [](gpointer p) -> gboolean {
                auto* self = static_cast<GtkShell*>(p);
                self->drop_views_ = 0;
                for (auto& [label, w] : self->windows_) self->drop_view(label, w);
                if (self->options_.on_console_given_up) self->options_.on_console_given_up();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Takes a window's view away with its page's process; what its page
    // waits for is let go first.
    void drop_view(const std::string& label, WindowEntry& w) {
        if (!w.view) return;
        WebKitWebView* view = std::exchange(w.view, nullptr);
        g_signal_handlers_disconnect_by_data(view, this);
        end_page(label, "konsol tidak ditampilkan");
        webkit_web_view_terminate_web_process(view);
        gtk_widget_destroy(GTK_WIDGET(view));
    }

    // Whether the window's page is to be loaded now. In a program started
    // again after its process ended with the console's page, those ends
    // count as its page's: the console says it was reloaded, and its page is
    // loaded after the setup.
    bool load_console_after_restart(const std::string& label, WindowEntry& w) {
        if (label != ctx_.main_window.label || options_.console_ends.empty()) return true;
        w.page_ends = std::exchange(options_.console_ends, {});
        w.say_reloaded = true;
        console_load_deferred_ = true;
        return false;
    }

    // The page that took the program down is loaded again only once the core
    // is set up, and a moment later: the tablets are served again before it
    // is tried, also when it ends the program again at once.
    void load_console_after_pause() {
        console_load_deferred_ = false;
        console_load_ = g_timeout_add(
            kConsoleAfterRestartPauseMs,
            [](gpointer p) -> gboolean {
                auto* self = static_cast<GtkShell*>(p);
                self->console_load_ = 0;
                auto it = self->windows_.find(self->ctx_.main_window.label);
                if (it != self->windows_.end() && it->second.view)
                    webkit_web_view_load_uri(it->second.view, it->second.page_uri.c_str());
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // The page's process ended (a crash, its memory limit, a kill): the
    // window would keep its last picture and answer nothing. The page is
    // loaded again and reads the state afresh; one that keeps ending is
    // given up, and the console says so.
    static void page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer p) {
        auto* self = static_cast<GtkShell*>(p);
        std::string label;
        WindowEntry* w = self->entry_of(view, &label);
        if (!w) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "batas memorinya terlampaui"
                          : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "dihentikan"
                                                                             : "proses halamannya mati";
        // Nothing of the ended page is touched again: the commands it is
        // still waiting for are let go now (their answers go nowhere), and
        // the dialogs it asked for, its own boxes and the core's file and
        // print dialogs, close as cancelled rather than stay over the new
        // page and act on a choice made there.
        self->end_page(label, "halaman berhenti");
        w = self->entry_of(view);
        if (!w || self->console_given_up_) return;  // its view is about to go

        const auto now = page_end_clock() ? page_end_clock()() : std::chrono::steady_clock::now();
        std::erase_if(w->page_ends, [&](auto t) { return now - t >= std::chrono::minutes(1); });
        w->page_ends.push_back(now);
        const bool console = label == self->ctx_.main_window.label;
        if (static_cast<int>(w->page_ends.size()) > kPageEndsReloaded) {
            self->give_up_page(*w, label, why);
            return;
        }
        std::fprintf(stderr, "halaman jendela %s berhenti (%s): dimuat ulang\n", label.c_str(), why);
        std::fflush(stderr);
        w->say_reloaded = console;
        webkit_web_view_load_uri(view, w->page_uri.c_str());
    }

    // A page loaded again after its process ended says so, in the language
    // the console's page last told.
    static void page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<GtkShell*>(p);
        WindowEntry* w = self->entry_of(view);
        if (!w || !w->say_reloaded) return;
        w->say_reloaded = false;
        show_notice(*w, GTK_MESSAGE_INFO, self->page_end_words().reloaded);
    }

    // The page of `label` has ended (its process, or its window): the
    // commands and dialogs it is waiting for are let go.
    void end_page(const std::string& label, const char* why) {
        for (auto it = replies_.begin(); it != replies_.end();) {
            if (it->second.label == label) {
                release_reply(it->second, why);
                it = replies_.erase(it);
            } else {
                ++it;
            }
        }
        close_dialogs_of_page(label);
    }

    void window_destroyed(GtkWidget* w) {
        std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kestrova-label"));
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        auto handlers = std::move(it->second.on_destroyed);
        windows_.erase(it);
        end_page(label, "jendela ditutup");
        for (auto& h : handlers) h();
        if (windows_.empty() && gtk_main_level() > 0) end_main_loop();
    }

    // Only pages of the application's own origin may be shown; a file the
    // page made itself (its photo download) is saved, never shown.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        switch (navigation_verdict(uri ? uri : "")) {
            case NavigationVerdict::Show: return FALSE;
            case NavigationVerdict::Download: webkit_policy_decision_download(decision); return TRUE;
            case NavigationVerdict::Refuse: break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Downloads are only ever the page's own files; they land in the user's
    // download folder under their own name, beside (never over) a file of
    // that name.
    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
        if (!uri || !is_own_object_address(uri)) {
            webkit_download_cancel(download);
            return;
        }
        webkit_download_set_allow_overwrite(download, FALSE);
        g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::decide_destination), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                             std::fprintf(stderr, "unduhan gagal: %s\n", error ? error->message : "");
                             std::fflush(stderr);
                         }),
                         nullptr);
    }

    static gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
        const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        std::filesystem::path dir = special && *special ? special : g_get_home_dir();
        g_mkdir_with_parents(dir.c_str(), 0755);
        auto path = unused_download_path(dir, download_file_name(suggested ? suggested : ""),
                                         [](const std::filesystem::path& p) {
                                             std::error_code ec;
                                             return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
                                         });
        webkit_download_set_destination(download, path.c_str());
        return TRUE;
    }

    static void serve_page(WebKitURISchemeRequest* request, gpointer user) {
        GtkShell* self = static_cast<ShellRef*>(user)->get();
        if (!self) {
            GError* gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "Assistant berhenti");
            webkit_uri_scheme_request_finish_error(request, gone);
            g_error_free(gone);
            return;
        }
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        auto bytes = self->ctx_.pages.read(path);
        int status = bytes ? 200 : 404;
        std::string body = bytes ? std::move(*bytes) : std::string("Not Found");
        auto* gbytes = g_bytes_new(body.data(), body.size());
        auto* stream = g_memory_input_stream_new_from_bytes(gbytes);
        g_bytes_unref(gbytes);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, status, nullptr);
        std::string type(bytes ? content_type_for(path) : "text/plain");
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", self->ctx_.content_security_policy.c_str());
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        // The page loads its module scripts and style sheet in CORS mode.
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    static std::string property(JSCValue* obj, const char* name) {
        JSCValue* v = jsc_value_object_get_property(obj, name);
        std::string out;
        if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            out = s;
            g_free(s);
        }
        if (v) g_object_unref(v);
        return out;
    }

    // A button text shown as written: an underscore is not a mnemonic.
    static std::string plain_label(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '_') out += '_';
            out += c;
        }
        return out;
    }

    // A message's answer, given while the message is handled: the page is there.
    static void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& envelope) {
        JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }

    // A message answered later (a command, a box): kept until then, or until
    // its page ends.
    struct PendingReply {
        std::string label;
        WebKitScriptMessageReply* reply;
        JSCContext* jsc;
    };

    std::uint64_t keep_reply(const std::string& label, WebKitScriptMessageReply* reply, JSCValue* message) {
        const std::uint64_t id = next_reply_++;
        replies_.emplace(id, PendingReply{label, webkit_script_message_reply_ref(reply),
                                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
        return id;
    }

    // Answers a kept message; nothing when its page has ended meanwhile.
    void answer(std::uint64_t id, const std::string& envelope) {
        auto it = replies_.find(id);
        if (it == replies_.end()) return;
        PendingReply r = it->second;
        replies_.erase(it);
        JSCValue* v = jsc_value_new_string(r.jsc, envelope.c_str());
        webkit_script_message_reply_return_value(r.reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(r.reply);
        g_object_unref(r.jsc);
    }

    // Lets a kept message go (its page has ended): WebKit is told while it
    // still knows the page, with an error that goes nowhere, and no value is
    // made in the ended page's context, then or later.
    static void release_reply(PendingReply& r, const char* why) {
        webkit_script_message_reply_return_error_message(r.reply, why);
        webkit_script_message_reply_unref(r.reply);
        g_object_unref(r.jsc);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer user) {
        auto* mctx = static_cast<MessageContext*>(user);
        GtkShell* self = mctx->shell.get();
        if (!self) {
            webkit_script_message_reply_return_error_message(reply, "Assistant berhenti");
            return TRUE;
        }

        // Commands are accepted only from the application's own origin.
        auto it = self->windows_.find(mctx->label);
        const char* page_uri =
            it != self->windows_.end() && it->second.view ? webkit_web_view_get_uri(it->second.view) : nullptr;
        std::string prefix = std::string(kAppOrigin) + "/";
        if (!page_uri || !std::string_view(page_uri).starts_with(prefix) || !jsc_value_is_object(message)) {
            reply_now(reply, message, R"({"ok":false,"error":"origin not allowed"})");
            return TRUE;
        }

        std::string kind = property(message, "kind");
        if (kind == "invoke") {
            CommandCall call;
            call.name = property(message, "cmd");
            call.args_json = property(message, "args");
            if (call.args_json.empty()) call.args_json = "{}";
            call.window_label = mctx->label;
            const std::uint64_t id = self->keep_reply(mctx->label, reply, message);
            call.reply = [shell = mctx->shell, id](CommandReply answer) {
                std::string envelope = answer.ok ? R"({"ok":true,"json":)" + json_string(answer.json) + "}"
                                                 : R"({"ok":false,"error":)" + json_string(answer.error) + "}";
                post_to_main([shell, id, envelope = std::move(envelope)] {
                    if (GtkShell* self = shell.get()) self->answer(id, envelope);
                });
            };
            bool handled = self->hooks_.commands && self->hooks_.commands(call);
            if (!handled) call.reply(CommandReply::failure("Command " + call.name + " not found"));
            return TRUE;
        }
        if (kind == "language") {
            // The console's page tells its language each time it sets it: the
            // shell's own dialogs and notices follow it, also while the page
            // is gone or loading again.
            if (mctx->label == self->ctx_.main_window.label) self->set_console_language(property(message, "lang"));
            reply_now(reply, message, R"({"ok":true,"json":"null"})");
            return TRUE;
        }
        if ((kind == "alert" || kind == "confirm" || kind == "openDialog") && dialogs_refused()) {
            // The program is stopping: the box is not shown, and answers as cancelled.
            reply_now(reply, message, kind == "openDialog" ? R"({"ok":true,"json":"null"})" : R"({"ok":true,"json":"false"})");
            return TRUE;
        }
        if (kind == "alert" || kind == "confirm") {
            GtkWindow* parent = it != self->windows_.end() ? GTK_WINDOW(it->second.window) : nullptr;
            bool ask = kind == "confirm";
            // The page names a question's two buttons in the console's
            // language; without names the toolkit's own Yes and No remain.
            std::string yes = ask ? property(message, "yes") : std::string();
            std::string no = ask ? property(message, "no") : std::string();
            bool named = !yes.empty() && !no.empty();
            auto* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                  ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                                  !ask ? GTK_BUTTONS_OK : named ? GTK_BUTTONS_NONE : GTK_BUTTONS_YES_NO,
                                                  "%s", property(message, "message").c_str());
            if (named)
                gtk_dialog_add_buttons(GTK_DIALOG(dialog), plain_label(no).c_str(), GTK_RESPONSE_NO,
                                       plain_label(yes).c_str(), GTK_RESPONSE_YES, nullptr);
            struct Pending {
                ShellRef shell;
                std::uint64_t reply;
                std::uint64_t open;
                bool answered = false;
            };
            auto cancel = [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); };
            auto* pending = new Pending{mctx->shell, self->keep_reply(mctx->label, reply, message),
                                        dialog_opened(cancel, mctx->label)};
            g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                                      auto* pending = static_cast<Pending*>(p);
                                      dialog_closed(pending->open);
                                      pending->answered = true;
                                      if (GtkShell* self = pending->shell.get())
                                          self->answer(pending->reply, response == GTK_RESPONSE_YES
                                                                           ? R"({"ok":true,"json":"true"})"
                                                                           : R"({"ok":true,"json":"false"})");
                                      gtk_widget_destroy(GTK_WIDGET(d));
                                  }),
                                  pending, [](gpointer p, GClosure*) {
                                      // Gone without an answer (its window went).
                                      auto* pending = static_cast<Pending*>(p);
                                      dialog_closed(pending->open);
                                      if (GtkShell* self = pending->shell.get(); self && !pending->answered)
                                          self->answer(pending->reply, R"({"ok":true,"json":"false"})");
                                      delete pending;
                                  },
                                  GConnectFlags(0));
            gtk_widget_show(dialog);
            return TRUE;
        }
        if (kind == "openDialog") {
            self->open_file_dialog(mctx->label, it != self->windows_.end() ? GTK_WINDOW(it->second.window) : nullptr,
                                   property(message, "options"), self->keep_reply(mctx->label, reply, message));
            return TRUE;
        }
        reply_now(reply, message, R"({"ok":false,"error":"unknown bridge message"})");
        return TRUE;
    }

    // The open dialog the page asks for (a file, files or a folder); answers
    // the chosen path or paths as JSON, or null when cancelled.
    void open_file_dialog(const std::string& label, GtkWindow* parent, const std::string& options_json,
                          std::uint64_t reply) {
        auto options = json::parse(options_json.empty() ? "{}" : options_json);
        auto flag = [&](const char* key) {
            const json::Value* v = options ? options->find(key) : nullptr;
            return v && v->type == json::Value::Type::Bool && v->boolean;
        };
        const json::Value* title = options ? options->find("title") : nullptr;
        bool folder = flag("directory");
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title && title->type == json::Value::Type::String ? title->string.c_str() : "",
            parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), flag("multiple"));
        if (const json::Value* filters = options ? options->find("filters") : nullptr;
            filters && filters->type == json::Value::Type::Array) {
            for (const auto& f : filters->items) {
                const json::Value* name = f.find("name");
                const json::Value* exts = f.find("extensions");
                GtkFileFilter* filter = gtk_file_filter_new();
                if (name && name->type == json::Value::Type::String) gtk_file_filter_set_name(filter, name->string.c_str());
                if (exts && exts->type == json::Value::Type::Array)
                    for (const auto& e : exts->items)
                        if (e.type == json::Value::Type::String)
                            gtk_file_filter_add_pattern(filter, ("*." + e.string).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
            }
        }
        struct Pending {
            ShellRef shell;
            std::uint64_t reply;
            bool multiple;
            std::uint64_t open;
        };
        // A stop, or the end of the page that asked, gives it the answer of a cancel.
        auto cancel = [chooser] { g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL); };
        auto* pending = new Pending{ShellRef{this, alive_}, reply, flag("multiple"), dialog_opened(cancel, label)};
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                             auto* pending = static_cast<Pending*>(p);
                             dialog_closed(pending->open);
                             std::string answer = "null";
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 std::string list;
                                 json::Writer w(list);
                                 w.begin_array();
                                 for (GSList* l = files; l; l = l->next) w.value(static_cast<const char*>(l->data));
                                 w.end_array();
                                 if (pending->multiple) {
                                     answer = list;
                                 } else if (files) {
                                     answer.clear();
                                     json::append_string(answer, static_cast<const char*>(files->data));
                                 }
                                 g_slist_free_full(files, g_free);
                             }
                             if (GtkShell* self = pending->shell.get())
                                 self->answer(pending->reply, R"({"ok":true,"json":)" + json_string(answer) + "}");
                             delete pending;
                             gtk_native_dialog_hide(d);  // already hidden unless the stop closed it
                             g_object_unref(d);
                         }),
                         pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    AppContext ctx_;
    ShellOptions options_;
    std::shared_ptr<FileDialogs> file_dialogs_;
    ShellHooks hooks_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, WindowEntry> windows_;
    std::shared_ptr<PrintPanel> print_panel_;
    std::shared_ptr<Opener> opener_ = make_gio_opener();
    std::shared_ptr<int> alive_ = std::make_shared<int>();
    std::map<std::uint64_t, PendingReply> replies_;  // main thread only
    std::uint64_t next_reply_ = 1;
    std::mutex language_mutex_;
    std::string console_language_;
    unsigned show_requests_ = 0;  // the GLib source that answers a second start
    bool console_load_deferred_ = false;  // until the setup has run (load_console_after_restart)
    unsigned console_load_ = 0;           // the GLib source that loads it then
    bool console_given_up_ = false;       // for the rest of the program's life
    unsigned drop_views_ = 0;             // the GLib source that takes the views away (give_up_console)
};

}  // namespace

void set_page_end_clock(PageEndClock clock) { page_end_clock() = std::move(clock); }

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const AppContext& ctx, bool single_instance) {
    ShellOptions options;
    options.single_instance = single_instance;
    return make_gtk_shell(ctx, std::move(options));
}

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const AppContext& ctx, ShellOptions options) {
    // The page's processes paint on the CPU: without a GPU the painting
    // threads WebKit would run on the GL of the software renderer crash the
    // page's process. Set before the first process starts (and before any
    // thread of ours reads the environment); an operator's own setting wins.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("tampilan grafis tidak dapat dibuka"));
    return std::unique_ptr<Shell>(new GtkShell(ctx, std::move(options)));
}

}  // namespace kestrova::gtk
