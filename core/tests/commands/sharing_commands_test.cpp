// The share-link and QR commands as the page calls them, through the
// dispatcher and the real command table.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "live/live_status.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/application.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;

namespace {

class NullShell : public Shell {
public:
    std::expected<std::filesystem::path, std::string> app_data_dir() override { return "/nonexistent"; }
    int run(ShellHooks) override { return 0; }
    void emit(std::string_view, std::string_view) override {}
    void run_on_main(std::function<void()> w) override { w(); }
    bool has_window(std::string_view) override { return false; }
    void close_window(std::string_view) override {}
    void on_window_destroyed(std::string_view, std::function<void()>) override {}
};

struct Commands {
    TempDir tmp;
    NullShell shell;
    Application app{shell};
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    Commands() {
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        if (!st) throw std::runtime_error(st.error());
        state = std::shared_ptr<AppState>(std::move(*st));
        app.manage(state);
        dispatcher = std::make_unique<Dispatcher>(app, command_table());
    }

    CommandReply call(const std::string& name, const std::string& args) {
        auto p = std::make_shared<std::promise<CommandReply>>();
        auto f = p->get_future();
        CommandCall c;
        c.name = name;
        c.args_json = args;
        c.window_label = "main";
        c.reply = [p](CommandReply r) { p->set_value(std::move(r)); };
        if (!dispatcher->handle(c)) return CommandReply::failure("unknown command " + name);
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return CommandReply::failure("no answer");
        return f.get();
    }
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
