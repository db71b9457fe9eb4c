// The stored look of an event: reading what is stored (forgiving), saving
// what the console sends (strict, trimmed, limited), and the QR link check.

#include <gtest/gtest.h>

#include "live/live_config.h"
#include "live/live_status.h"
#include "live/live_store.h"
#include "live_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// Builds a text with a known number of code points, for example 121 copies of a 2-byte character
// giving 242 bytes.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

class LiveConfigStore : public LiveFixture {
protected:
    // Writes JSON straight into event_live, bypassing save_live_config's checks, so malformed text
    // can reach the loader. INSERT OR REPLACE lets each case overwrite the previous row for the
    // same key.
    void store_raw(const std::string& key, const std::string& json) {
        sql("INSERT OR REPLACE INTO event_live(event_key, json, updated_at_ms) VALUES (?1, ?2, 1)", key, json);
    }
};

}  // namespace

// From the third case on, each stored text gives exactly the defaults: a repeated key, an unknown
// or wrongly cased theme, null, a wrong type, a negative, fractional or quoted revision, trailing
// text, a non-object, non-JSON or empty text. Loading never returns an error for these.
TEST_F(LiveConfigStore, StoredTextIsReadForgivinglyAndUnreadableTextGivesTheDefaults) {
    LiveConfig defaults;
    LiveConfig custom;
    custom.title = "Pesta";
    custom.qr_source = LiveQrSource::Off;
    custom.theme = LiveTheme::Midnight;
    custom.density = LiveDensity::Dense;
    custom.spotlight = false;
    custom.background_rev = 1700000000000;
    LiveConfig partial;
    partial.title = "Hanya judul";
    partial.theme = LiveTheme::Sage;

    struct Case {
        const char* stored;
        LiveConfig expected;
    } cases[] = {
        {R"({"title":"Pesta","qrSource":"off","theme":"midnight","density":"dense","spotlight":false,"backgroundRev":1700000000000})",
         custom},
        // Any order, a key outside the nine skipped with its value, missing keys defaulted.
        {R"({"theme":"sage","extra":{"deep":[1,2]},"title":"Hanya judul"})", partial},
        {R"({"title":"a","title":"b"})", defaults},
        {R"({"theme":"neon"})", defaults},
        {R"({"theme":"Ivory"})", defaults},
        {R"({"title":null})", defaults},
        {R"({"subtitle":5})", defaults},
        {R"({"spotlight":"yes"})", defaults},
        {R"({"backgroundRev":-1})", defaults},
        {R"({"backgroundRev":1.5})", defaults},
        {R"({"backgroundRev":"12"})", defaults},
        {R"({"title":"Pesta"} x)", defaults},
        {R"([])", defaults},
        {"not json", defaults},
        {"", defaults},
    };
    // ASSERT_TRUE on every load shows that bad stored text is never reported as a failure.
    for (const auto& c : cases) {
        store_raw("ev", c.stored);
        auto got = load_live_config(*state_, std::string("ev"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected) << c.stored;
    }
    // Photos without an event read the row of the empty key; an event without a row has the defaults.
    store_raw("", R"({"title":"Tanpa event"})");
    EXPECT_EQ(load_live_config(*state_, std::nullopt)->title, "Tanpa event");
    EXPECT_EQ(*load_live_config(*state_, std::string("never")), defaults);
    // The written form has a fixed order of the nine keys, with enum values as lowercase words.
    EXPECT_EQ(live_config_json(defaults),
              R"({"title":"","subtitle":"","qrSource":"drive","customUrl":"","caption":"","theme":"ivory","density":"standard","spotlight":true,"backgroundRev":0})");
}

TEST(LiveQrLink, AcceptsOnlyFullLinksWithoutBlanks) {
    struct Case {
        std::string link;
        bool ok;
    } cases[] = {
        {"https://drive.example.com/folder", true},
        {"http://a.b", true},
        {"https://a.b?x=1#y", true},
        {"https://localhost/x", false},      // no dot in the host
        {"https://a/b.c", false},            // the dot is in the path
        {"https://?a.b", false},             // empty host
        {"HTTPS://a.b", false},
        {"ftp://a.b", false},
        {"a.b", false},
        {"https://a.b/x y", false},
        {"https://a.b/x\u00a0y", false},     // no-break space
        {"https://a.b/x\u3000", false},      // ideographic space
        {"https://a.b/x\u200by", true},      // zero width space is not White_Space
        {"https://a.b/" + std::string(500, 'x'), true},   // 512 bytes
        {"https://a.b/" + std::string(501, 'x'), false},  // 513 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_qr_link(c.link), c.ok) << c.link;
    EXPECT_EQ(std::string("https://a.b/" + std::string(500, 'x')).size(), 512u);
}

// The limits are counted in code points, not bytes: 120 for the title and 160 each for the
// subtitle and caption. So 120 two-byte characters (240 bytes) pass whole. Trimming removes
// Unicode whitespace at both ends, including U+00A0, U+3000, U+2003, U+2028 and U+0085.
TEST_F(LiveConfigStore, SavedTextsAreTrimmedAndCutInCodePoints) {
    const std::string e = "\u00e9";      // 2 bytes
    const std::string g = "\U0001F389";  // 4 bytes
    const std::string wide = "\u3000";   // ideographic space, trimmed
    struct Case {
        std::string title, subtitle, caption;
        std::string want_title, want_subtitle, want_caption;
    } cases[] = {
        {repeat(e, 120), repeat(g, 160), repeat("a", 160), repeat(e, 120), repeat(g, 160), repeat("a", 160)},
        {repeat(e, 121), repeat(g, 161), repeat(e, 161), repeat(e, 120), repeat(g, 160), repeat(e, 160)},
        {"  " + repeat(g, 130) + "\t", wide + "Sub" + wide, "\u2003 kata  \u2028", repeat(g, 120), "Sub", "kata"},
        {" \t\n\u00a0\u3000 ", "\u0085", "", "", "", ""},
        // The cut comes after the trim, and what remains is not trimmed again.
        {repeat("a", 119) + " b", "x", "y", repeat("a", 119) + " ", "x", "y"},
    };
    for (const auto& c : cases) {
        LiveConfig in;
        in.title = c.title;
        in.subtitle = c.subtitle;
        in.caption = c.caption;
        auto saved = save_live_config(*state_, std::string("ev"), in);
        ASSERT_TRUE(saved) << saved.error();
        auto stored = load_live_config(*state_, std::string("ev"));
        // The value a save returns equals what a later load reads, so callers can use it without
        // reloading.
        EXPECT_EQ(*saved, *stored);
        EXPECT_EQ(stored->title, c.want_title);
        EXPECT_EQ(stored->subtitle, c.want_subtitle);
        EXPECT_EQ(stored->caption, c.want_caption);
    }
}

TEST_F(LiveConfigStore, CustomLinkRulesAndTheStoredBackgroundRevision) {
    // A stored revision of 77, so the cases can show that saves keep it.
    sql("INSERT INTO event_live(event_key, json, updated_at_ms) VALUES ('ev', '{\"backgroundRev\":77,\"title\":\"lama\"}', 1)");
    struct Case {
        LiveQrSource source;
        std::string url;
        std::string error;      // empty: accepted
        std::string stored_url;
    } cases[] = {
        {LiveQrSource::Custom, "  ", kQrLinkMissing, ""},
        {LiveQrSource::Custom, "https://a.b/x y", kQrLinkInvalid, ""},
        {LiveQrSource::Custom, "https://nodot/x", kQrLinkInvalid, ""},
        {LiveQrSource::Custom, "HTTPS://a.b", kQrLinkInvalid, ""},
        {LiveQrSource::Custom, "https://a.b/" + std::string(501, 'x'), kQrLinkInvalid, ""},
        {LiveQrSource::Off, "https://a.b/x y", kQrLinkInvalid, ""},  // a link given is always checked
        {LiveQrSource::Off, " \t", "", ""},
        {LiveQrSource::Drive, "", "", ""},
        {LiveQrSource::Custom, " \u3000https://a.b/ok\n", "", "https://a.b/ok"},
        {LiveQrSource::Custom, "http://a.b", "", "http://a.b"},
    };
    // Every accepted case keeps 77 even though the input carries 5, since the background revision
    // is changed only through the background calls.
    for (const auto& c : cases) {
        LiveConfig in;
        in.title = "baru";
        in.qr_source = c.source;
        in.custom_url = c.url;
        in.background_rev = 5;  // the page's value never counts
        // A copy of the stored JSON, compared afterwards to show that a refused save writes
        // nothing.
        const std::string before = text("SELECT json FROM event_live WHERE event_key='ev'");
        auto saved = save_live_config(*state_, std::string("ev"), in);
        if (!c.error.empty()) {
            ASSERT_FALSE(saved) << c.url;
            EXPECT_EQ(saved.error(), c.error) << c.url;
            EXPECT_EQ(text("SELECT json FROM event_live WHERE event_key='ev'"), before) << "a refused save changes nothing";
            continue;
        }
        ASSERT_TRUE(saved) << saved.error();
        // The link is stored trimmed, and a blank link with Off or Drive is stored empty.
        EXPECT_EQ(saved->custom_url, c.stored_url);
        EXPECT_EQ(saved->background_rev, 77u);
        EXPECT_EQ(load_live_config(*state_, std::string("ev"))->background_rev, 77u);
    }
    // A new event takes 0.
    LiveConfig in;
    in.background_rev = 5;
    // An event with no row yet gets revision 0, whatever the input carries.
    EXPECT_EQ(save_live_config(*state_, std::string("fresh"), in)->background_rev, 0u);
}

// Saving a look changes the screen only when its event is the one on screen, and qr_url comes from
// the share link, the custom link or nothing, depending on qr_source.
TEST_F(LiveConfigStore, TheScreenFollowsTheLookOfItsOwnEventOnly) {
    sql("INSERT INTO event_share(event_key, enabled, share_url, updated_at_ms) VALUES ('a', 0, 'https://drive.example.com/a', 1)");
    ASSERT_TRUE(set_live_status(*state_, std::string("a"), "Acara A"));
    EXPECT_EQ(live()->qr_url, "https://drive.example.com/a") << "the share link counts whether or not copying is on";

    LiveConfig other;
    other.title = "B";
    ASSERT_TRUE(save_live_config(*state_, std::string("b"), other));
    // Event "b" is not on screen, so its save leaves the screen's title empty.
    EXPECT_EQ(live()->config.title, "");

    LiveConfig look;
    look.title = "Judul A";
    look.qr_source = LiveQrSource::Custom;
    look.custom_url = "https://custom.example.org";
    ASSERT_TRUE(save_live_config(*state_, std::string("a"), look));
    ASSERT_TRUE(live());
    EXPECT_EQ(live()->event_name, "Acara A");
    EXPECT_EQ(live()->config.title, "Judul A");
    // With the custom source, the custom link takes the place of the share link.
    EXPECT_EQ(live()->qr_url, "https://custom.example.org");

    look.qr_source = LiveQrSource::Off;
    ASSERT_TRUE(save_live_config(*state_, std::string("a"), look));
    EXPECT_EQ(live()->qr_url, "");

    // Photos without an event, with no share link: no QR code.
    ASSERT_TRUE(set_live_status(*state_, std::nullopt, "Tanpa Event"));
    // The no-event key has no share row, so the QR link is empty even before any look is saved for
    // it.
    EXPECT_EQ(live()->event_id, std::nullopt);
    EXPECT_EQ(live()->qr_url, "");
    EXPECT_EQ(live()->config.title, "");
    ASSERT_TRUE(save_live_config(*state_, std::nullopt, look));
    EXPECT_EQ(live()->config.title, "Judul A");
}
