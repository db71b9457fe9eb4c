/*
 * Checks the QR pictures made from share links. An event's stored link is either rendered to a
 * base64 PNG or saved into the event's photo folder and revealed through an Opener. A typed live
 * link is trimmed and checked by a caller-given test before rendering, and the Drive system folder
 * is made and then opened. LoggingOpener records each open or reveal request and can be told to
 * fail, and zbar reads a saved picture back so its content can be compared with the link.
 */
#include "photos/event_qr.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "photos/drive_folder.h"
#include "photos/event_share_store.h"
#include "photos/qr.h"
#include "photos/share_link.h"
#include "photos_fixture.h"
#include "support/avahi.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// Each request is logged before the chosen failure is returned, so a failed reveal still shows up
// in calls.
class LoggingOpener : public Opener {
public:
    std::vector<std::string> calls;
    std::optional<std::string> fail;
    std::expected<void, std::string> open(const fs::path& p) override { return note("open:" + p.string()); }
    std::expected<void, std::string> reveal(const fs::path& p) override { return note("reveal:" + p.string()); }

private:
    std::expected<void, std::string> note(std::string line) {
        calls.push_back(std::move(line));
        if (fail) return std::unexpected(*fail);
        return {};
    }
};

// Runs zbarimg with a 30 second limit and returns its raw output without the trailing newline, or
// "<unreadable>" if it could not run or exited non-zero.
std::string zbar(const fs::path& png) {
    auto r = kestrova::testing::run_program({"zbarimg", "--raw", "-q", "-Sbinary", png.string()}, std::chrono::seconds(30));
    if (!r || r->status != 0) return "<unreadable>";
    std::string out = r->out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const std::string kLink = "https://drive.google.com/drive/folders/1QrEvent";

TEST(EventQr, NeedsAStoredLinkWhetherOrNotTheEventIsCopied) {
    kestrova::testing::PhotosFixture f;
    LoggingOpener opener;
    // Without a stored link, both calls fail alike, and saving creates no folder and opens
    // nothing.
    EXPECT_EQ(event_qr_png_base64(*f.state, "ev-1").error(), "Tidak ada link untuk dijadikan QR");
    EXPECT_EQ(save_event_qr_blocking(*f.state, &opener, "ev-1", "Pesta").error(), "Tidak ada link untuk dijadikan QR");
    EXPECT_FALSE(fs::exists(f.root() / "Pesta"));
    EXPECT_TRUE(opener.calls.empty());

    ASSERT_TRUE(set_event_share_url(*f.state, "ev-1", kLink));
    // The link is stored but sharing is not switched on; the QR is made anyway and matches a
    // direct render of the link.
    ASSERT_FALSE(load_event_share(*f.state, "ev-1")->enabled);
    auto base64 = event_qr_png_base64(*f.state, "ev-1");
    ASSERT_TRUE(base64) << base64.error();
    auto png = render_qr_png(kLink);
    ASSERT_TRUE(png);
    EXPECT_EQ(*base64, base64_encode(*png));
}

TEST(EventQr, SavedIntoTheEventFolderReplacedAndRevealed) {
    kestrova::testing::PhotosFixture f;
    LoggingOpener opener;
    ASSERT_TRUE(set_event_share_url(*f.state, "ev-1", kLink));

    auto path = save_event_qr_blocking(*f.state, &opener, "ev-1", "Pesta Kebun");
    ASSERT_TRUE(path) << path.error();
    const fs::path file = f.root() / "Pesta Kebun" / "QR - Pesta Kebun.png";
    EXPECT_EQ(*path, file.string());
    EXPECT_EQ(zbar(file), kLink);
    // The file is named "QR - " plus the event name, sits inside that event's folder, and is
    // revealed exactly once.
    EXPECT_EQ(opener.calls, std::vector<std::string>{"reveal:" + file.string()});

    // A new link, saved again: the same name, the new picture, nothing beside it.
    const std::string second = "https://docs.google.com/document/d/2nd";
    ASSERT_TRUE(set_event_share_url(*f.state, "ev-1", second));
    opener.fail = "tidak ada";
    auto again = save_event_qr_blocking(*f.state, &opener, "ev-1", "Pesta Kebun");
    ASSERT_FALSE(again);
    // The reveal error is wrapped in the saving message.
    EXPECT_EQ(again.error(), "Pengelola berkas tidak dapat dibuka: tidak ada");
    EXPECT_EQ(zbar(file), second) << "a failed reveal leaves the file written";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(f.root() / "Pesta Kebun")) names.push_back(e.path().filename());
    // Only the one file remains, the old picture replaced by the new one.
    EXPECT_EQ(names, std::vector<std::string>{"QR - Pesta Kebun.png"});
}

TEST(EventQr, FileNameAndPlantedLink) {
    EXPECT_EQ(event_qr_file_name("Pesta"), "QR - Pesta.png");
    // A name that is not valid UTF-8 falls back to the plain "QR.png".
    EXPECT_EQ(event_qr_file_name("Caf\xe9"), "QR.png");

    kestrova::testing::PhotosFixture f;
    LoggingOpener opener;
    ASSERT_TRUE(set_event_share_url(*f.state, std::nullopt, kLink));
    fs::create_directories(f.root() / "Tanpa Event");
    kestrova::testing::write_text(f.tmp / "victim", "keep me");
    // A link is planted where the no-event QR is expected; saving writes a real file there and
    // leaves the link's target unchanged.
    fs::create_symlink(f.tmp / "victim", f.root() / "Tanpa Event" / "QR - Tanpa Event.png");
    auto path = save_event_qr_blocking(*f.state, &opener, std::nullopt, std::nullopt);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(read_file(f.tmp / "victim").value(), "keep me");
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(zbar(*path), kLink);
}

// The link test given to live_qr_png_base64: any link containing a dot passes.
bool any_host_with_dot(std::string_view link) { return link.find('.') != std::string_view::npos; }

TEST(LiveQr, TrimmedThenCheckedBeforeRendering) {
    // A link that is blank after trimming fails, as does one the test rejects.
    EXPECT_EQ(live_qr_png_base64(" \t ", any_host_with_dot).error(), "Link tidak valid untuk QR");
    EXPECT_EQ(live_qr_png_base64("nodot", any_host_with_dot).error(), "Link tidak valid untuk QR");
    auto base64 = live_qr_png_base64("  https://x.example/a  ", any_host_with_dot);
    ASSERT_TRUE(base64);
    // Surrounding spaces are trimmed before rendering, so the picture matches the bare link.
    EXPECT_EQ(*base64, base64_encode(*render_qr_png("https://x.example/a")));
}

TEST(DriveFolderOpen, MadeThenOpened) {
    kestrova::testing::PhotosFixture f;
    LoggingOpener opener;
    // Without a root, nothing is opened.
    EXPECT_EQ(open_drive_folder_blocking(*f.state, &opener).error(), "Belum ada folder Google Drive yang dipilih");
    fs::create_directories(f.tmp / "drive");
    ASSERT_TRUE(set_drive_root(*f.state, (f.tmp / "drive").string()));
    auto path = open_drive_folder_blocking(*f.state, &opener);
    ASSERT_TRUE(path) << path.error();
    // The Kestrova folder inside the root is made if needed, and its path is returned and opened
    // once.
    EXPECT_EQ(*path, (f.tmp / "drive" / "Kestrova").string());
    EXPECT_EQ(opener.calls, std::vector<std::string>{"open:" + *path});
}

}  // namespace
