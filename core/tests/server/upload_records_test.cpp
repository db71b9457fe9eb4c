// The upload's own records: the text of a form part in its charset, and the
// job metadata the tablet sends with a photo.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "server/upload.h"

using namespace kestrova;
using ::testing::HasSubstr;

TEST(Multipart, PartTextFollowsItsCharsetAndNeverReplacesABadByte) {
    struct Case {
        std::string bytes, charset, text;
        std::string refused;  // the charset named when the bytes do not decode
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "klingon-8", "caf\xC3\xA9"},  // unknown: UTF-8
        {"caf\xE9 \x80", "iso-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"a\xFF" "b", "utf-8", "", "UTF-8"},
        {"a\xE2\x82", "utf-8", "", "UTF-8"},                   // a cut sequence
        {"caf\xE9", "", "", "UTF-8"},
        {"\xEF\xBB\xBF" "caf\xE9", "windows-1252", "", "UTF-8"},  // the byte-order mark decides
        {std::string("a\0b\0", 4), "utf-16le", std::string("ab")},
        {std::string("\0a\xD8\x3D\xDE\x00", 6), "utf-16be", "a\xF0\x9F\x98\x80"},
        {std::string("\0a\xD8\x3D\0b", 6), "utf-16be", "", "UTF-16BE"},  // a high surrogate alone
        {std::string("\x00\xDC" "a\0", 4), "utf-16", "", "UTF-16LE"},   // a low surrogate alone
        {std::string("a\0b", 3), "utf-16le", "", "UTF-16LE"},              // an odd byte count
        {"\xEF\xBB\xBFx", "iso-8859-1", "x"},
        {std::string("\xFF\xFEx\0", 4), "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset + " " + c.bytes);
        auto text = decode_part_text(c.bytes, c.charset);
        if (c.refused.empty()) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, c.text);
        } else {
            ASSERT_FALSE(text) << *text;
            EXPECT_EQ(text.error(), c.refused);
        }
    }
}

TEST(JobMetadataRecord, DefaultsNullsAndUnknownMembers) {
    auto m = job_metadata_from_json(R"({"clientJobId":"c","copies":-1})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->copies, -1);
    EXPECT_EQ(m->frame_w_mm, 0);
    EXPECT_EQ(m->output_intent, "");
    EXPECT_FALSE(m->target || m->event_id || m->sha256 || m->layout || m->bleed_mm);

    auto full = job_metadata_from_json(
        R"({"note":{"x":[1]},"clientJobId":"c","copies":2,"frameWMm":101.6,"frameHMm":152,"outputIntent":"borderless",)"
        R"("target":"main","eventId":null,"eventName":"E","sha256":"AB","layout":null,"bleedMm":1,"offsetXMm":-0.5,"offsetYMm":null})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->frame_w_mm, 101.6);
    EXPECT_EQ(full->frame_h_mm, 152);
    EXPECT_EQ(full->target, JobTarget::Main);
    EXPECT_FALSE(full->event_id);
    EXPECT_EQ(full->event_name, "E");
    EXPECT_EQ(full->offset_x_mm, -0.5);
    EXPECT_FALSE(full->offset_y_mm);
    EXPECT_FALSE(job_metadata_from_json(R"({"clientJobId":"c","copies":1,"target":null})")->target);

    const std::pair<std::string, std::string> errors[] = {
        {R"({"clientJobId":"c","copies":1e0})", "`copies`: invalid type: floating point"},
        {R"({"clientJobId":"c","copies":-2147483649})", "`copies`: invalid value: integer `-2147483649`"},
        {R"({"clientJobId":null,"copies":1})", "`clientJobId`: invalid type: null"},
        {R"({"clientJobId":"c","copies":1,"outputIntent":null})", "`outputIntent`: invalid type: null"},
        {R"({"clientJobId":"c","copies":1,"target":"left"})", "`target`: unknown variant `left`"},
        {R"({"clientJobId":"c","copies":1,"eventId":"a","eventId":"b"})", "duplicate field `eventId`"},
        {R"([1])", "invalid type: sequence, expected struct JobMetadata"},
    };
    for (const auto& [text, message] : errors) {
        auto e = job_metadata_from_json(text);
        ASSERT_FALSE(e) << text;
        EXPECT_THAT(e.error(), HasSubstr(message));
        EXPECT_THAT(e.error(), HasSubstr(" at line 1 column "));
    }
    EXPECT_EQ(job_metadata_from_json(R"({"clientJobId":"c","copies":2147483647})")->copies, 2147483647);
}

// A refusal quotes at most 200 characters of a value the tablet sent, so a
// metadata part of 64 KiB cannot come back as an error message of 64 KiB.
TEST(JobMetadataRecord, ErrorsQuoteAtMost200CharactersOfAValue) {
    const std::string big(50'000, 'x');
    const std::string excerpt = std::string(200, 'x') + "\u2026";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"clientJobId":"c","copies":")" + big + "\"}", "`copies`: invalid type: string \"" + excerpt + "\", expected i32"},
        {R"({"clientJobId":"c","copies":1,"target":")" + big + "\"}", "`target`: unknown variant `" + excerpt + "`, expected"},
        {R"({"clientJobId":"c","copies":1,"frameWMm":")" + big + "\"}",
         "`frameWMm`: invalid type: string \"" + excerpt + "\", expected f64"},
    };
    for (const auto& [text, message] : cases) {
        auto e = job_metadata_from_json(text);
        ASSERT_FALSE(e);
        EXPECT_THAT(e.error(), HasSubstr(message));
        EXPECT_LT(e.error().size(), 400u);
    }
}

// Every text of the metadata has a limit in characters (code points, not
// bytes): exactly the limit passes, one more is refused with the key and the
// limit, so no tablet can make the queue, its snapshot or its log carry more.
TEST(JobMetadataRecord, TextsAreBoundedInCharacters) {
    auto repeat = [](const std::string& unit, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    const std::pair<std::string, std::size_t> limits[] = {
        {"clientJobId", 128}, {"eventId", 128}, {"eventName", 200}, {"layout", 64}, {"outputIntent", 64},
    };
    for (const auto& [key, limit] : limits) {
        for (const std::string unit : {"a", "\u00e9", "\U0001F600"}) {
            SCOPED_TRACE(key + " of " + unit);
            auto text = [&](std::size_t n) {
                std::string m = key == "clientJobId" ? R"({"copies":1)" : R"({"clientJobId":"c","copies":1)";
                return m + ",\"" + key + "\":\"" + repeat(unit, n) + "\"}";
            };
            EXPECT_TRUE(job_metadata_from_json(text(limit)));
            auto over = job_metadata_from_json(text(limit + 1));
            ASSERT_FALSE(over);
            EXPECT_EQ(over.error(), key + " terlalu panjang (paling banyak " + std::to_string(limit) + " karakter)");
        }
    }
    // The texts as the tablet sent them, at their limits.
    auto m = job_metadata_from_json(R"({"clientJobId":")" + repeat("\u00e9", 128) + R"(","copies":1,"eventName":")" +
                                    repeat("\u00e9", 200) + "\"}");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->client_job_id, repeat("\u00e9", 128));
    EXPECT_EQ(m->event_name, repeat("\u00e9", 200));
}
