// The live window's steps against a scripted shell: what is asked of the
// desktop, in which order, and what each failure answers.

#include <gtest/gtest.h>

#include <map>

#include "live/live_status.h"
#include "live/live_window.h"
#include "live_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// Records every window request; windows are labels with a full-screen flag.
class ScriptedShell : public Shell {
public:
    std::expected<std::filesystem::path, std::string> app_data_dir() override { return "/nonexistent"; }
    int run(ShellHooks) override { return 0; }
    void emit(std::string_view, std::string_view) override {}
    // Runs the callback at once on the calling thread, so anything handed to the main thread has
    // finished, and been logged, before the call under test returns.
    void run_on_main(std::function<void()> w) override { w(); }
    bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
    // Goes through destroy_window, so a close is logged as "destroy", obeys fail == "destroy" and
    // fires the destroyed handlers like any other destroy; the error itself is dropped.
    void close_window(std::string_view label) override { (void)destroy_window(label); }
    // Several handlers may wait on one label; destroy_window runs them all once and then discards
    // them.
    void on_window_destroyed(std::string_view label, std::function<void()> h) override {
        handlers[std::string(label)].push_back(std::move(h));
    }

    // The request is logged before the failure check, so a failed build still shows what was asked
    // for; a window that was built starts out not full screen.
    std::expected<void, std::string> build_window(const WindowConfig& cfg) override {
        log.push_back("build:" + cfg.label + ":" + cfg.title + ":" + std::to_string(cfg.width) + "x" +
                      std::to_string(cfg.height) + ":min" + std::to_string(cfg.min_width) + "x" +
                      std::to_string(cfg.min_height) + (cfg.visible ? ":visible" : ":hidden"));
        if (fail == "build") return std::unexpected(std::string("tidak ada layar"));
        windows[cfg.label] = false;
        return {};
    }
    // Logged before the failure check; on failure the window and its handlers stay. The handlers
    // are moved out and erased before any of them runs, so a handler that registers again or
    // destroys a window does not disturb this loop.
    std::expected<void, std::string> destroy_window(std::string_view label) override {
        log.push_back("destroy");
        if (fail == "destroy") return std::unexpected(std::string("menolak ditutup"));
        windows.erase(std::string(label));
        auto hs = std::move(handlers[std::string(label)]);
        handlers.erase(std::string(label));
        for (auto& h : hs) h();
        return {};
    }
    std::expected<std::vector<DisplayInfo>, std::string> displays(std::string_view) override {
        if (fail == "displays") return std::unexpected(std::string("daftar layar gagal"));
        return screens;
    }
    // current stays empty unless a test sets it, which reads as the main window's display being
    // unknown.
    std::expected<std::optional<DisplayInfo>, std::string> current_display(std::string_view) override {
        if (fail == "current") return std::unexpected(std::string("tidak tahu"));
        return current;
    }
    // operator[] inserts an unknown label as false, so asking about a missing window answers "not
    // full screen".
    std::expected<bool, std::string> is_fullscreen(std::string_view label) override {
        if (fail == "is_fullscreen") return std::unexpected(std::string("status layar penuh gagal"));
        return windows[std::string(label)];
    }
    // Logged even when it then fails, so a test can see that a failure the caller ignores was
    // still attempted.
    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
        log.push_back(on ? "fullscreen" : "windowed");
        if (fail == "set_fullscreen") return std::unexpected(std::string("layar penuh gagal"));
        windows[std::string(label)] = on;
        return {};
    }
    std::expected<void, std::string> set_position(std::string_view, std::int32_t x, std::int32_t y) override {
        log.push_back("move:" + std::to_string(x) + "," + std::to_string(y));
        return {};
    }
    std::expected<void, std::string> show_window(std::string_view) override {
        log.push_back("show");
        if (fail == "show") return std::unexpected(std::string("tidak bisa tampil"));
        return {};
    }
    std::expected<void, std::string> focus_window(std::string_view) override {
        log.push_back("focus");
        return {};
    }

    // Maps each window label to its full-screen flag; only "main" exists at first, and tests erase
    // it to reach kMainWindowMissing.
    std::map<std::string, bool> windows{{"main", false}};
    std::map<std::string, std::vector<std::function<void()>>> handlers;
    // Fields run as name, x, y, width, height, as the placement arithmetic below shows; the name
    // is optional.
    std::vector<DisplayInfo> screens{{std::string("Layar Uji"), 0, 0, 1920, 1080}};
    std::optional<DisplayInfo> current;
    std::vector<std::string> log;
    // Names the single shell call that should fail; empty means every call succeeds.
    std::string fail;
};

using Log = std::vector<std::string>;

class LiveWindow : public LiveFixture {
protected:
    // The log is cleared first so a check sees only this opening's requests; the event name is
    // always "Acara " plus the id.
    std::expected<void, std::string> open(const std::string& id, std::optional<std::uint64_t> display) {
        shell_.log.clear();
        return open_live_gallery(shell_, state_, id, "Acara " + id, display);
    }
    ScriptedShell shell_;
    // The expected build request: label "live", 1280x720 with a 480x320 minimum, created hidden so
    // it can be placed before it is shown.
    const std::string build_ = "build:live:Kestrova Live:1280x720:min480x320:hidden";
};

}  // namespace

// Each opening clears the log first, so every check below sees only the requests of that single
// call.
TEST_F(LiveWindow, OpeningMovesOntoTheChosenDisplayThenGoesFullScreen) {
    ASSERT_TRUE(open("a", 0));
    // The first opening builds the window, moves it 48 pixels into display 0 at (0,0), shows it,
    // then goes full screen and focuses it.
    EXPECT_EQ(shell_.log, (Log{build_, "move:48,48", "show", "fullscreen", "focus"}));
    EXPECT_EQ(live()->event_name, "Acara a");

    shell_.screens.push_back({std::string("TV"), 1920, -200, 3840, 2160});
    ASSERT_TRUE(open("b", 1));  // reused, full screen elsewhere: windowed first, moved, full screen again
    // No build this time; the TV at (1920,-200) gives 1920+48 = 1968 and -200+48 = -152.
    EXPECT_EQ(shell_.log, (Log{"windowed", "move:1968,-152", "show", "fullscreen", "focus"}));
    EXPECT_EQ(live()->event_id, "b");

    ASSERT_TRUE(open("c", std::nullopt));  // no display: stays where and as it is
    EXPECT_EQ(shell_.log, (Log{"show", "focus"}));
    // Still full screen from the previous opening.
    EXPECT_TRUE(shell_.windows["live"]);

    ASSERT_TRUE(open("d", 5));  // beyond the list: as without a display
    // Index 5 while only two screens are listed.
    EXPECT_EQ(shell_.log, (Log{"show", "focus"}));
}

TEST_F(LiveWindow, FailuresOfOpening) {
    shell_.fail = "build";
    auto r = open("a", std::nullopt);
    ASSERT_FALSE(r);
    // A build failure is wrapped in the opening's own message, while the show failure below is
    // passed through as it is.
    EXPECT_EQ(r.error(), "Layar live tidak dapat dibuka: tidak ada layar");
    EXPECT_EQ(live()->event_id, "a") << "the status is set before any window is touched";

    shell_.fail = "show";
    r = open("a", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tidak bisa tampil");

    shell_.fail = "set_fullscreen";  // ignored
    EXPECT_TRUE(open("a", 0));

    shell_.fail = "displays";
    r = open("a", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "daftar layar gagal");
    EXPECT_TRUE(open("a", std::nullopt)) << "without a display the list is never read";

    shell_.fail.clear();
    shell_.windows.erase("main");
    r = open("a", 0);
    ASSERT_FALSE(r);
    // With a display asked for and no main window, opening fails with kMainWindowMissing.
    EXPECT_EQ(r.error(), kMainWindowMissing);
}

TEST_F(LiveWindow, ClosingInAnyWayEndsTheLiveScreen) {
    ASSERT_TRUE(open("a", std::nullopt));
    // The window manager (or the main window's end) destroys the window.
    ASSERT_TRUE(shell_.destroy_window("live"));
    EXPECT_FALSE(live());

    ASSERT_TRUE(open("a", std::nullopt));
    shell_.fail = "destroy";
    auto r = close_live_gallery(shell_, *state_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "menolak ditutup");
    EXPECT_TRUE(live()) << "a window that would not close leaves the status";

    shell_.fail.clear();
    ASSERT_TRUE(close_live_gallery(shell_, *state_));
    EXPECT_FALSE(live());
    EXPECT_FALSE(shell_.has_window("live"));
    // A live status is set while no live window exists; closing still succeeds and clears it.
    ASSERT_TRUE(set_live_status(*state_, std::nullopt, "x"));
    ASSERT_TRUE(close_live_gallery(shell_, *state_)) << "no window is no error";
    EXPECT_FALSE(live());
}

TEST_F(LiveWindow, FullScreenOnlyFromTheLiveWindow) {
    ASSERT_TRUE(open("a", std::nullopt));
    // nullopt toggles: the window was windowed, so it turns on and answers true, and the next
    // toggle answers false.
    EXPECT_EQ(live_set_fullscreen(shell_, "live", std::nullopt), true);
    EXPECT_EQ(live_set_fullscreen(shell_, "live", std::nullopt), false);
    // An explicit value is applied as given and answered back.
    EXPECT_EQ(live_set_fullscreen(shell_, "live", false), false);
    EXPECT_FALSE(shell_.windows["live"]);
    // Any label other than "live" is refused with kOnlyForLiveWindow.
    EXPECT_EQ(live_set_fullscreen(shell_, "main", true).error(), kOnlyForLiveWindow);
    shell_.fail = "is_fullscreen";
    // A toggle has to read the current state first, so that read's failure becomes the answer.
    EXPECT_EQ(live_set_fullscreen(shell_, "live", std::nullopt).error(), "status layar penuh gagal");
}

TEST_F(LiveWindow, DisplaysAreNamedAndTheMainWindowsOneIsMarked) {
    shell_.screens = {{std::string("DP-1"), 0, 0, 2560, 1440},
                      {std::string(" \t\u3000"), 2560, 0, 1920, 1080},
                      {std::nullopt, -1920, 0, 1920, 1080}};
    // Blank names (spaces, tab, ideographic space) and absent names become "Layar " plus the
    // one-based position, so index 1 gives "Layar 2"; the display equal to current is marked
    // hostsMain.
    shell_.current = shell_.screens[1];
    auto list = live_displays(shell_);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(live_displays_json(*list),
              R"([{"index":0,"name":"DP-1","width":2560,"height":1440,"hostsMain":false},)"
              R"({"index":1,"name":"Layar 2","width":1920,"height":1080,"hostsMain":true},)"
              R"({"index":2,"name":"Layar 3","width":1920,"height":1080,"hostsMain":false}])");

    shell_.fail = "current";
    list = live_displays(shell_);
    ASSERT_TRUE(list);
    // When the main window's display cannot be told, the list still comes back with no display
    // marked.
    for (const auto& d : *list) EXPECT_FALSE(d.hosts_main);

    shell_.fail = "displays";
    EXPECT_EQ(live_displays(shell_).error(), "daftar layar gagal");
    shell_.fail.clear();
    shell_.windows.erase("main");
    // A missing main window fails the listing even though the displays themselves could be read.
    EXPECT_EQ(live_displays(shell_).error(), kMainWindowMissing);
}
