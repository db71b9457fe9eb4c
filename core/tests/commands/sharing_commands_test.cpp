// The share-link and QR commands as the page calls them, through the
// dispatcher and the real command table.
#include <gtest/gtest.h>

#include "commands/commands_fixture.h"
#include "live/live_status.h"

using namespace kestrova;

namespace {

struct Commands : kestrova::testing::Commands {
    std::string live_qr_url() {
        auto live = (*state->state.lock())->live;
        return live ? live->qr_url : "<closed>";
    }
};

}  // namespace

TEST(SharingCommands, ANewShareLinkReachesTheOpenLiveScreenAtOnce) {
    Commands c;
    ASSERT_TRUE(set_live_status(*c.state, std::string("a"), "Acara A"));
    ASSERT_EQ(c.live_qr_url(), "");

    auto saved = c.call("set_event_share_url", R"({"eventId":"a","url":"  https://drive.google.com/drive/folders/x1 "})");
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(c.live_qr_url(), "https://drive.google.com/drive/folders/x1");

    // Another event's link leaves the screen alone; a refused link changes nothing.
    ASSERT_TRUE(c.call("set_event_share_url", R"({"eventId":"b","url":"https://docs.google.com/document/d/2"})")
                    .ok);
    EXPECT_EQ(c.live_qr_url(), "https://drive.google.com/drive/folders/x1");
    auto refused = c.call("set_event_share_url", R"({"eventId":"a","url":"http://drive.google.com/drive/folders/x"})");
    EXPECT_NE(refused.error.find("bukan link berbagi"), std::string::npos) << refused.error;
    EXPECT_EQ(c.live_qr_url(), "https://drive.google.com/drive/folders/x1");

    ASSERT_TRUE(c.call("set_event_share_url", R"({"eventId":"a","url":" "})").ok);
    EXPECT_EQ(c.live_qr_url(), "") << "a cleared link takes the QR code off the screen";
}

TEST(SharingCommands, LiveQrRefusesWhatTheLiveScreenCannotShow) {
    Commands c;
    for (const char* url : {R"("   ")", R"("ftp://example.com/a")", R"("https://localhost/a")", R"("https://a.b/x y")"}) {
        auto r = c.call("live_qr_png", std::string(R"({"url":)") + url + "}");
        EXPECT_EQ(r.error, "Link tidak valid untuk QR") << url;
    }
    auto ok = c.call("live_qr_png", R"({"url":" https://example.com/live "})");
    ASSERT_TRUE(ok.ok) << ok.error;
    // A JSON text holding the Base64 of a PNG ("iVBORw0KGgo" is its signature).
    EXPECT_TRUE(ok.json.starts_with("\"iVBORw0KGgo")) << ok.json.substr(0, 40);
}
