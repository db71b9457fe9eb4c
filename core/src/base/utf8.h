#pragma once
// UTF-8 for texts that come from outside (tablets, the print system's tools,
// file names): strict checking, and lossy reading in which each ill-formed
// sequence (its longest valid prefix, as one unit) becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova {

// The length of the well-formed sequence at `i` (and its code point), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp = nullptr);
// The length of the ill-formed sequence at `i` that one U+FFFD replaces (at least 1).
std::size_t utf8_invalid_prefix(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
std::u32string utf8_to_u32(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);
std::string u32_to_utf8(std::u32string_view text);

// Unicode White_Space: tab to carriage return, space, next line, no-break
// space, ogham space mark, en quad to hair space, line and paragraph
// separators, narrow no-break space, medium mathematical space, ideographic space.
bool is_white_space(char32_t cp);
// The text without White_Space at either end. An ill-formed byte counts as
// text, never as a blank.
std::string_view trim_white_space(std::string_view s);
// The first `n` code points of a text (the whole text when it has fewer); an
// ill-formed byte counts as one.
std::string_view first_code_points(std::string_view s, std::size_t n);
// Whether a text has more than `n` code points (counted as above).
bool longer_than(std::string_view s, std::size_t n);

// How an error text quotes a value that came from outside: its first 200
// code points, and "…" when there was more, so that a huge value cannot
// make a huge message.
inline constexpr std::size_t kQuotedCodePoints = 200;
std::string quoted_excerpt(std::string_view value);

}  // namespace kestrova
