// The live window in the product shell on a desktop with two displays (run
// by scripts/smoke on an X server whose two outputs are 1920 x 1080 at 0,0
// and 1280 x 720 at 1920,0, with openbox). A command thread lists the
// displays and opens the live screen on the second one; the window manager
// then closes the window, which ends the live screen.

#include <gtest/gtest.h>

#include <functional>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "gtk_shell.h"
#include "live/live_window.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/snapshot.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace std::chrono_literals;

// Asks the window manager to close a window, as its close button does (x11_close.cpp).
bool window_manager_close(unsigned long xid);

namespace {

// The first line a command prints, trimmed.
std::string run_text(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.substr(0, out.find('\n'));
}

// Polls `done` until it holds, or until a bound no machine, however busy,
// needs has passed: what the test then reads says what did not happen.
void until(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(20ms);
}

}  // namespace

TEST(GtkLiveWindow, OpensFullScreenOnTheChosenDisplayAndClosesWithItsWindow) {
    kestrova::testing::TempDir tmp;
    auto opened = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<AppState> state = std::move(*opened);

    auto shell = gtk::make_gtk_shell(build_app_context(PageFiles()));
    ASSERT_TRUE(shell) << shell.error();
    Shell& sh = **shell;

    std::expected<std::vector<LiveDisplay>, std::string> displays = std::unexpected(std::string("not asked"));
    std::expected<void, std::string> open = std::unexpected(std::string("not asked"));
    std::string geometry, after_close, fullscreen_state;
    bool live_before_close = false;
    std::optional<LiveStatus> live_after_close = LiveStatus{};
    std::thread commands;
    ShellHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        commands = std::thread([&] {
            // The displays are read once the main window is on one of them.
            until([&] {
                bool mapped = false;
                sh.run_on_main([&] {
                    GList* tops = gtk_window_list_toplevels();
                    for (GList* l = tops; l; l = l->next) {
                        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
                        mapped = mapped || (title && std::string_view(title) == "Kestrova Assistant" &&
                                            gtk_widget_get_mapped(GTK_WIDGET(l->data)));
                    }
                    g_list_free(tops);
                });
                return mapped;
            });
            displays = live_displays(sh);
            open = open_live_gallery(sh, state, std::string("ev-1"), "Acara", 1);
            // Read once the window manager has made it full screen (or when
            // it never does, as it then is).
            std::string xid;
            until([&] {
                xid = run_text("xdotool search --name '^Kestrova Live$' | head -n1");
                if (xid.empty()) return false;
                geometry = run_text("xwininfo -id " + xid +
                                    " | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}"
                                    " /Width:/{w=$2} /Height:/{h=$2} END{print w \"x\" h \"+\" x \"+\" y}'");
                fullscreen_state = run_text("xprop -id " + xid + " _NET_WM_STATE");
                return fullscreen_state.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos &&
                       geometry.starts_with("1280x720+");
            });
            if (auto snap = build_snapshot(*state)) live_before_close = snap->live.has_value();
            if (!xid.empty()) window_manager_close(std::stoul(xid));
            until([&] { return !sh.has_window("live"); });
            if (auto snap = build_snapshot(*state)) live_after_close = snap->live;
            sh.run_on_main([] { gtk_main_quit(); });
        });
        return {};
    };
    sh.run(std::move(hooks));
    commands.join();

    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 2u);
    EXPECT_EQ((*displays)[0].width, 1920u);
    EXPECT_EQ((*displays)[0].height, 1080u);
    EXPECT_EQ((*displays)[1].width, 1280u);
    EXPECT_EQ((*displays)[1].height, 720u);
    EXPECT_EQ((*displays)[0].name, "DUMMY0");
    EXPECT_NE((*displays)[0].hosts_main, (*displays)[1].hosts_main) << "the main window is on exactly one display";
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(geometry, "1280x720+1920+0") << "full screen on the second display";
    EXPECT_NE(fullscreen_state.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << fullscreen_state;
    EXPECT_TRUE(live_before_close);
    EXPECT_FALSE(live_after_close.has_value()) << "the window manager's close ends the live screen";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
