// The window's navigation and download rules, without a display.

#include <gtest/gtest.h>

#include <set>

#include "download_policy.h"

using namespace kestrova::gtk;

TEST(DownloadPolicy, OnlyTheAppsPagesShowAndOnlyItsOwnObjectAddressesDownload) {
    const std::pair<const char*, NavigationVerdict> cases[] = {
        {"kestrova://app/index.html", NavigationVerdict::Show},
        {"kestrova://app/", NavigationVerdict::Show},
        {"blob:kestrova://app/6f1c2a9e-43d1-4c1b-9d6e-0b7e1a2f3c4d", NavigationVerdict::Download},
        {"blob:kestrova://app/", NavigationVerdict::Refuse},
        {"blob:kestrova://apple/6f1c", NavigationVerdict::Refuse},
        {"blob:kestrova://app.evil/6f1c", NavigationVerdict::Refuse},
        {"blob:https://example.invalid/6f1c", NavigationVerdict::Refuse},
        {"blob:null/6f1c", NavigationVerdict::Refuse},
        {"kestrova://apple/index.html", NavigationVerdict::Refuse},
        {"data:image/jpeg;base64,/9j/4AAQ", NavigationVerdict::Refuse},
        {"https://example.invalid/", NavigationVerdict::Refuse},
        {"file:///etc/passwd", NavigationVerdict::Refuse},
        {"about:blank", NavigationVerdict::Refuse},
        {"", NavigationVerdict::Refuse},
    };
    // Streaming the address names the failing case in the report.
    for (const auto& [uri, verdict] : cases) EXPECT_EQ(navigation_verdict(uri), verdict) << uri;
}

// Each suggested name maps to the name saved: folders and ".." parts are dropped ("../../.bashrc"
// gives "_bashrc", "/etc/passwd" gives "passwd"), newline and tab become '_', a trailing dot and
// space go, and a name with nothing left falls back to "unduhan".
TEST(DownloadPolicy, TheSavedNameStaysOneFileInTheDownloadFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"kestrova-1a2b3c4d.jpg", "kestrova-1a2b3c4d.jpg"},
        {"../../.bashrc", "_bashrc"},
        {"/etc/passwd", "passwd"},
        {"a\nb\tc.png", "a_b_c.png"},
        {"..", "unduhan"},
        {"", "unduhan"},
        {"foto. ", "foto"},
        {"pesta ria.webp", "pesta ria.webp"},
    };
    for (const auto& [suggested, name] : cases) EXPECT_EQ(download_file_name(suggested), name) << suggested;

    // Too long: cut on a character boundary, extension kept.
    std::string long_name;
    // "é" is two bytes in UTF-8, so 150 of them make 300 bytes, above the 200-byte bound the next
    // checks hold.
    for (int i = 0; i < 150; ++i) long_name += "é";
    const std::string cut = download_file_name(long_name + ".jpg");
    EXPECT_LE(cut.size(), 200u);
    // Ending in a whole "é" before ".jpg" shows the cut fell between characters and left the
    // extension on.
    EXPECT_TRUE(cut.ends_with("é.jpg")) << cut;
}

TEST(DownloadPolicy, AnExistingFileIsNeverChosen) {
    std::set<std::string> taken;
    // is_taken answers from the set, so no file on disk is looked at.
    auto is_taken = [&](const std::filesystem::path& p) { return taken.contains(p.string()); };
    EXPECT_EQ(unused_download_path("/home/u/Unduhan", "kestrova-1a2b3c4d.jpg", is_taken),
              "/home/u/Unduhan/kestrova-1a2b3c4d.jpg");
    // With the plain name and " (1)" both taken, the counter goes on to " (2)", placed before the
    // extension.
    taken = {"/home/u/Unduhan/kestrova-1a2b3c4d.jpg", "/home/u/Unduhan/kestrova-1a2b3c4d (1).jpg"};
    EXPECT_EQ(unused_download_path("/home/u/Unduhan", "kestrova-1a2b3c4d.jpg", is_taken),
              "/home/u/Unduhan/kestrova-1a2b3c4d (2).jpg");
    // A name without an extension gets its counter at the very end.
    taken = {"/d/unduhan"};
    EXPECT_EQ(unused_download_path("/d", "unduhan", is_taken), "/d/unduhan (1)");
}
