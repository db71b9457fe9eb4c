/*
 * Checks the JSON form of LiveConfig. A fully set config must write one exact string and read back
 * equal to itself. A partial object keeps the defaults for keys it leaves out and skips keys it
 * does not know. Each malformed input must give a specific reader message that ends with its line
 * and column.
 */
#include <gtest/gtest.h>

#include "proto/snapshot.h"

using namespace kestrova;

namespace {

// Runs the generic text reader with read_live_config, so each test gets either the config or the
// reader's exact error text.
std::expected<LiveConfig, std::string> read(std::string_view text) {
    return json::read_text<LiveConfig>(text, read_live_config);
}

}  // namespace

TEST(LiveConfigJson, WritesItsExactFormAndReadsBackEqual) {
    LiveConfig c;
    c.title = "Rina & Adi";
    c.subtitle = "14.12";
    c.qr_source = LiveQrSource::Custom;
    c.custom_url = "https://contoh.id/foto";
    c.caption = "Pindai";
    c.theme = LiveTheme::Midnight;
    c.density = LiveDensity::Dense;
    c.spotlight = false;
    c.background_rev = 7;
    std::string text;
    write_live_config_json(c, text);
    EXPECT_EQ(text,
              R"({"title":"Rina & Adi","subtitle":"14.12","qrSource":"custom","customUrl":"https://contoh.id/foto",)"
              R"("caption":"Pindai","theme":"midnight","density":"dense","spotlight":false,"backgroundRev":7})");
    EXPECT_EQ(read(text).value(), c);
}

TEST(LiveConfigJson, MissingKeysKeepTheirDefaultsAndBadValuesAreRefused) {
    LiveConfig partial;
    partial.theme = LiveTheme::Sage;
    // Only theme is given, so every other field must equal a default-constructed LiveConfig. The
    // unknown key other, even with an array value, is skipped rather than refused.
    EXPECT_EQ(read(R"({"theme":"sage","other":[1]})").value(), partial);

    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"theme":"gold"})",
         "unknown variant `gold`, expected one of `ivory`, `pearl`, `blush`, `sage`, `midnight` at line 1 column 15"},
        {R"({"backgroundRev":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        {R"({"caption":"a","caption":"b"})", "duplicate field `caption` at line 1 column 24"},
        {R"([])", "invalid type: sequence, expected struct LiveConfig at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text).error(), c.error) << c.text;
}
