// The two races of the live settings, with their steps interleaved on purpose:
// a rebuild of the screen's status against a close, a switch and a newer
// look; and a saved look against a new background picture.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "live/live_status.h"
#include "live/live_store.h"
#include "live_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

class LiveRaces : public LiveFixture {
protected:
    LiveConfig titled(const std::string& title) {
        LiveConfig c;
        c.title = title;
        return c;
    }
};

}  // namespace

TEST_F(LiveRaces, ARebuildNeverUndoesACloseOrASwitchThatCameDuringItsReads) {
    const std::optional<std::string> a("a"), b("b");
    ASSERT_TRUE(set_live_status(*state_, a, "Acara A"));

    // Closed between the rebuild's reads and its write: stays closed.
    auto r = refresh_live_status(*state_, a, [&] { ASSERT_TRUE(clear_live_status(*state_)); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(live());

    // Switched to another event meanwhile: the other event stays on screen.
    ASSERT_TRUE(set_live_status(*state_, a, "Acara A"));
    std::thread opener;
    r = refresh_live_status(*state_, a, [&] {
        opener = std::thread([&] { ASSERT_TRUE(set_live_status(*state_, b, "Acara B")); });
        std::this_thread::sleep_for(50ms);
    });
    opener.join();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(live());
    EXPECT_EQ(live()->event_id, b);
    EXPECT_EQ(live()->event_name, "Acara B");
}

TEST_F(LiveRaces, ASlowRebuildNeverPutsAnOlderLookBackOverANewerOne) {
    const std::optional<std::string> a("a");
    ASSERT_TRUE(save_live_config(*state_, a, titled("v1")));
    ASSERT_TRUE(set_live_status(*state_, a, "Acara A"));
    // This rebuild has read v1; a save of v2 and its own rebuild come in before it writes.
    std::thread saver;
    auto r = refresh_live_status(*state_, a, [&] {
        saver = std::thread([&] { ASSERT_TRUE(save_live_config(*state_, a, titled("v2"))); });
        std::this_thread::sleep_for(50ms);
    });
    saver.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(live()->config.title, "v2");
}

TEST_F(LiveRaces, ASaveAndABackgroundChangeNeverLoseEachOther) {
    const std::optional<std::string> a("a");
    ASSERT_TRUE(save_live_config(*state_, a, titled("lama")));
    // A background change has read the look and is about to write it back
    // when a save of a new title arrives.
    std::thread saver;
    auto stored = update_live_config(*state_, a, [&](LiveConfig& c) {
        saver = std::thread([&] { ASSERT_TRUE(save_live_config(*state_, a, titled("baru"))); });
        std::this_thread::sleep_for(50ms);
        c.background_rev = 1234;
    });
    saver.join();
    ASSERT_TRUE(stored) << stored.error();
    auto now = load_live_config(*state_, a);
    EXPECT_EQ(now->title, "baru");
    EXPECT_EQ(now->background_rev, 1234u);

    // And the other way round: the save reads first, the picture comes in between.
    std::thread picture;
    stored = update_live_config(*state_, a, [&](LiveConfig& c) {
        picture = std::thread([&] {
            ASSERT_TRUE(update_live_config(*state_, a, [](LiveConfig& p) { p.background_rev = 5678; }));
        });
        std::this_thread::sleep_for(50ms);
        c.title = "lebih baru";
    });
    picture.join();
    now = load_live_config(*state_, a);
    EXPECT_EQ(now->title, "lebih baru");
    EXPECT_EQ(now->background_rev, 5678u);
}
