/*
 * Checks which Google Drive and Docs links count as share links, and how a link is stored per
 * event in the application state. A valid link is stored trimmed and does not turn on the Drive
 * copy. A refused link leaves the stored one in place. A blank link clears it without touching the
 * Drive setting, and photos without an event keep a row of their own.
 */
#include "photos/share_link.h"

#include <gtest/gtest.h>
#include "print/cups_backend.h"

#include "photos/event_share_store.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;

namespace {

TEST(ShareLink, OnlyDriveAndDocsShareLinks) {
    for (const char* ok : {
             "https://drive.google.com/drive/folders/1AbC",
             "https://drive.google.com/drive/folders/",
             "https://docs.google.com/drive/folders/1AbC",
             "https://drive.google.com/document/d/1xYz/edit",
             "https://docs.google.com/spreadsheets/d/1",
             "https://drive.google.com/open?id=1AbC",
             "https://drive.google.com/file/d/1AbC/view?usp=sharing",
             "https://drive.google.com/drive/u/0/folders/1AbC",
         }) {
        EXPECT_TRUE(is_share_link(ok)) << ok;
    }
    // These are rejected: a case change in scheme, host or path, plain http, extra or foreign
    // hosts, a port, user info, and paths that stop at the root or at /drive/.
    for (const char* bad : {
             "HTTPS://drive.google.com/drive/folders/1",
             "http://drive.google.com/drive/folders/1",
             "https://Drive.google.com/drive/folders/1",
             "https://www.drive.google.com/drive/folders/1",
             "https://drive.google.com.example.com/drive/folders/1",
             "https://drive.google.com:443/drive/folders/1",
             "https://user@drive.google.com/drive/folders/1",
             "https://drive.google.com/",
             "https://drive.google.com",
             "https://drive.google.com/drive/",
             "https://drive.google.com/Drive/folders/1",
             "https://example.com/drive/folders/1",
             "",
         }) {
        EXPECT_FALSE(is_share_link(bad)) << bad;
    }
}

TEST(ShareLink, StoredTrimmedClearedAndRefused) {
    TempDir tmp;
    auto opened = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(opened) << opened.error();
    auto& s = **opened;
    const std::string link = "https://drive.google.com/drive/folders/1AbC";

    // A leading no-break space and a trailing newline are trimmed before the link is checked and
    // stored.
    ASSERT_TRUE(set_event_share_url(s, "ev-1", "\u00a0 " + link + "\n"));
    auto share = load_event_share(s, "ev-1");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->share_url, link);
    EXPECT_FALSE(share->enabled) << "a link never switches the Drive copy on";

    // An http link is refused with a message written for the operator.
    auto refused = set_event_share_url(s, "ev-1", "http://drive.google.com/drive/folders/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Itu bukan link berbagi Google Drive. Salin dari Drive: klik kanan folder \u2192 Bagikan \u2192 Salin link.");
    // A refusal leaves the earlier link stored.
    EXPECT_EQ(load_event_share(s, "ev-1")->share_url, link);

    // Turning the Drive copy on first shows that clearing the link below leaves that flag alone.
    ASSERT_TRUE(save_event_drive(s, "ev-1", true));
    // Blank input clears the link instead of being refused.
    ASSERT_TRUE(set_event_share_url(s, "ev-1", "   "));
    share = load_event_share(s, "ev-1");
    EXPECT_EQ(share->share_url, "");
    EXPECT_TRUE(share->enabled);

    // The photos without an event have their own row.
    ASSERT_TRUE(set_event_share_url(s, std::nullopt, link));
    EXPECT_EQ(load_event_share(s, std::nullopt)->share_url, link);
    // Storing the no-event link did not touch the ev-1 row, which stays cleared.
    EXPECT_EQ(load_event_share(s, "ev-1")->share_url, "");
}

}  // namespace
