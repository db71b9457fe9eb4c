/*
 * Checks two text helpers. trim_white_space strips Unicode White_Space characters from both ends
 * only, and keeps inner spaces, zero-width characters and ill-formed or cut byte sequences.
 * quoted_excerpt keeps at most 200 code points and adds an ellipsis only when it cuts.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(TrimWhiteSpace, EveryUnicodeSpaceAtBothEndsOnly) {
    struct Case { std::string in, out; };
    // ASCII whitespace plus the multi-byte Unicode spaces, placed on both sides of "a b" to show
    // that every one is stripped and the inner space is kept.
    const std::string all_spaces =
        "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
        "\u2028\u2029\u202f\u205f\u3000";
    for (const auto& c : std::vector<Case>{
             {"", ""},
             {"   ", ""},
             {all_spaces + "a b" + all_spaces, "a b"},
             {"\u00a0https://x.y/\u3000", "https://x.y/"},
             {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not White_Space
             {"\xff \x80", "\xff \x80"},                            // ill-formed bytes stay
             {" \xe3\x80", "\xe3\x80"},                             // a cut sequence is not a space
             {"é\u2003", "é"},
         }) {
        // The input is streamed on failure, so a broken case shows which string it was.
        EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
    }
}

// The limit counts code points, not bytes. 201 two-byte é become 200 plus U+2026, 250 four-byte
// emoji become 200, and each lone 0xff byte counts as one unit.
TEST(QuotedExcerpt, AtMost200CodePointsAndAnEllipsisWhenCut) {
    // Builds a string of unit repeated n times, so the cases can state lengths as counts.
    auto times = [](std::string_view unit, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case { std::string in, out; };
    for (const auto& c : std::vector<Case>{
             {"", ""},
             {times("\u00e9", 200), times("\u00e9", 200)},
             {times("\u00e9", 201), times("\u00e9", 200) + "\u2026"},
             {times("\U0001F600", 250), times("\U0001F600", 200) + "\u2026"},
             {times("\xff", 300), times("\xff", 200) + "\u2026"},  // an ill-formed byte counts as one
         }) {
        EXPECT_EQ(quoted_excerpt(c.in), c.out) << c.in.size();
    }
}

}  // namespace
}  // namespace kestrova
