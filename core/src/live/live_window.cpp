/*
 * Opens, moves and closes the live window and lists the displays it can go to. Opening sets the
 * status first, then takes the `window_steps` mutex, builds the window or reuses it, and places
 * it. The window's destroy handler clears the status, and so does closing. Display choices are
 * read from the main window's displays, so a missing main window fails any call that picks a
 * display.
 */
#include "live/live_window.h"

#include <fmt/format.h>

#include <mutex>

#include "base/utf8.h"
#include "json/json.h"
#include "live/live_status.h"
#include "state/app_state.h"

namespace kestrova {

namespace {

// Opening and closing run one at a time, so two of them never both find the
// window missing and build it twice. Never held by the main thread.
std::mutex& window_steps() {
    static std::mutex m;
    return m;
}

bool has_visible_text(const std::string& s) { return !trim_white_space(s).empty(); }

std::expected<void, std::string> main_window(Shell& shell) {
    if (!shell.has_window("main")) return std::unexpected(std::string(kMainWindowMissing));
    return {};
}

}  // namespace

std::string live_displays_json(const std::vector<LiveDisplay>& displays) {
    // Each display is written with `write_live_display`, as one JSON list.
    std::string out;
    json::Writer w(out);
    write_list(w, displays, write_live_display);
    return out;
}

WindowConfig live_window_config() {
    WindowConfig c;
    c.label = kLiveLabel;
    c.page = "index.html";
    c.title = "Kestrova Live";
    c.width = 1280;
    c.height = 720;
    c.min_width = 480;
    c.min_height = 320;
    c.centered = false;
    c.visible = false;
    return c;
}

std::expected<std::vector<LiveDisplay>, std::string> live_displays(Shell& shell) {
    if (auto r = main_window(shell); !r) return std::unexpected(r.error());
    auto list = shell.displays("main");
    if (!list) return std::unexpected(list.error());
    std::optional<DisplayInfo> current;
    // When the current display cannot be read, no display is marked as hosting the main window.
    if (auto c = shell.current_display("main"); c) current = *c;
    std::vector<LiveDisplay> out;
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const DisplayInfo& d = (*list)[i];
        LiveDisplay l;
        l.index = static_cast<std::uint32_t>(i);
        // A display whose name is missing or only White_Space gets a 1-based name instead: the
        // first such display is "Layar 1".
        l.name = d.name && has_visible_text(*d.name) ? *d.name : fmt::format("Layar {}", i + 1);
        l.width = d.width;
        l.height = d.height;
        // The display hosting the main window is matched by position and size, not by index.
        l.hosts_main = current && current->x == d.x && current->y == d.y && current->width == d.width &&
                       current->height == d.height;
        out.push_back(std::move(l));
    }
    return out;
}

std::expected<void, std::string> open_live_gallery(Shell& shell, const std::shared_ptr<AppState>& state,
                                                   const std::optional<std::string>& event_id,
                                                   const std::string& event_name, std::optional<std::uint64_t> display) {
    if (auto r = set_live_status(*state, event_id, event_name); !r) return std::unexpected(r.error());

    std::optional<std::pair<std::int32_t, std::int32_t>> target;
    // With no display chosen, the main window is not checked and the window stays where it is.
    if (display) {
        if (auto r = main_window(shell); !r) return std::unexpected(r.error());
        auto list = shell.displays("main");
        if (!list) return std::unexpected(list.error());
        // An index beyond the list leaves no target, and the window is shown where it already is.
        if (*display < list->size()) {
            const DisplayInfo& d = (*list)[*display];
            // The inset puts the window inside the chosen display. A display at (1920, 0) gives a
            // position of (1968, 48).
            target.emplace(d.x + kLiveDisplayInset, d.y + kLiveDisplayInset);
        }
    }

    std::lock_guard steps(window_steps());
    if (!shell.has_window(kLiveLabel)) {
        if (auto r = shell.build_window(live_window_config()); !r)
            return std::unexpected(fmt::format(fmt::runtime(kLiveOpenFailed), r.error()));
        // The window's own close (or the main window's) ends the live screen.
        shell.on_window_destroyed(kLiveLabel, [state] { clear_live_status(*state); });
    }

    if (target) {
        // The window leaves full screen before it is moved, so the move applies to a plain window.
        // It goes full screen again, after being shown, on the display it now stands on.
        if (auto full = shell.is_fullscreen(kLiveLabel); full && *full) (void)shell.set_fullscreen(kLiveLabel, false);
        (void)shell.set_position(kLiveLabel, target->first, target->second);
    }
    // Only a failure to show is answered. Failures to move, to change full screen or to focus are
    // passed over.
    if (auto r = shell.show_window(kLiveLabel); !r) return std::unexpected(r.error());
    if (target) (void)shell.set_fullscreen(kLiveLabel, true);
    (void)shell.focus_window(kLiveLabel);
    return {};
}

std::expected<void, std::string> close_live_gallery(Shell& shell, AppState& state) {
    std::lock_guard steps(window_steps());
    if (shell.has_window(kLiveLabel)) {
        if (auto r = shell.destroy_window(kLiveLabel); !r) return std::unexpected(r.error());
    }
    // The status is cleared even when no window existed. A destroyed window's handler clears it as
    // well, which does no harm.
    clear_live_status(state);
    return {};
}

std::expected<bool, std::string> live_set_fullscreen(Shell& shell, const std::string& window_label,
                                                     std::optional<bool> fullscreen) {
    if (window_label != kLiveLabel) return std::unexpected(std::string(kOnlyForLiveWindow));
    bool on = false;
    if (fullscreen) {
        on = *fullscreen;
    } else {
        auto now = shell.is_fullscreen(kLiveLabel);
        if (!now) return std::unexpected(now.error());
        // With no wish given, the present state is toggled: a window now in full screen leaves it
        // and `false` is answered.
        on = !*now;
    }
    if (auto r = shell.set_fullscreen(kLiveLabel, on); !r) return std::unexpected(r.error());
    return on;
}

}  // namespace kestrova
