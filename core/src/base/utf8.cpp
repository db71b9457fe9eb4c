/*
 * Decodes and encodes UTF-8 under strict rules. utf8_sequence accepts only shortest forms, with no
 * surrogates and nothing above U+10FFFF, and utf8_invalid_prefix measures how many bytes one
 * U+FFFD should replace. The validator, the lossy converters, the trimmer and the code-point
 * counter all step through text with utf8_sequence. Where it gives 0, the converters skip the
 * invalid prefix, while trimming and counting step over a single byte. append_utf8 and u32_to_utf8
 * encode code points back without checking them.
 */
#include "base/utf8.h"

namespace kestrova {

// UTF-8 decoding of one code point at `i`; gives its length, 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    char32_t v;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        // A truncated sequence: the valid prefix counts as one bad sequence.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = b(i + k);
        if ((d & 0xC0) != 0x80) return 0;
        // Only the second byte is narrowed for these leads: after E0, below A0 would be overlong;
        // after ED, above 9F would be a surrogate; after F0, below 90 would be overlong; after F4,
        // above 8F would pass U+10FFFF.
        if (k == 1) {
            if (c == 0xE0 && d < 0xA0) return 0;
            if (c == 0xED && d > 0x9F) return 0;
            if (c == 0xF0 && d < 0x90) return 0;
            if (c == 0xF4 && d > 0x8F) return 0;
        }
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        v = (v << 6) | (d & 0x3F);
    }
    if (cp) *cp = v;
    return len;
}

// The length of the longest prefix of an invalid sequence at `i` that a
// decoder would consume as one replacement (at least 1 byte).
std::size_t utf8_invalid_prefix(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // want is the length the lead byte announces. Any byte that cannot lead (a continuation, C0,
    // C1, F5 and above) is replaced alone.
    std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    std::size_t n = 1;
    // Stops at the first byte that could not continue a valid sequence, so that byte starts the
    // next unit. For example, E2 82 41 gives 2, and 41 is then read as 'A'.
    while (n < want && i + n < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + n]);
        if ((d & 0xC0) != 0x80) break;
        if (n == 1 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                       (c == 0xF4 && d > 0x8F)))
            break;
        ++n;
    }
    return n;
}

std::u32string utf8_to_u32(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0xFFFD;
        std::size_t n = utf8_sequence(s, i, &cp);
        if (n == 0) {
            cp = 0xFFFD;
            n = utf8_invalid_prefix(s, i);
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}


bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            // One replacement character per invalid prefix, the same units that utf8_to_u32
            // replaces.
            out += "\xEF\xBF\xBD";
            i += utf8_invalid_prefix(bytes, i);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Picks the byte count by range alone, with no check of the code point; U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    // One byte per code point is a lower bound on the encoded size.
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view s) {
    // begin starts at s.size() as a "none seen yet" mark; end is one past the last non-blank unit
    // found so far.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence(s, i, &cp);
        bool blank = len != 0 && is_white_space(cp);
        // An invalid byte steps one byte and counts as text, so it is never trimmed away.
        if (len == 0) len = 1;
        if (!blank) {
            if (begin == s.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    // Empty or all-blank input gives an empty view.
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // For "héllo" and n = 2, h takes 1 byte and é takes 2, so the result is the first 3 bytes.
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        std::size_t len = utf8_sequence(s, i);
        i += len ? len : 1;
    }
    return s.substr(0, i);
}

// If the first n code points do not cover every byte, the text has more than n.
bool longer_than(std::string_view s, std::size_t n) { return first_code_points(s, n).size() < s.size(); }

std::string quoted_excerpt(std::string_view value) {
    std::string_view head = first_code_points(value, kQuotedCodePoints);
    std::string out(head);
    // The ellipsis is added only when something was cut off.
    if (head.size() < value.size()) out += "\u2026";
    return out;
}

}  // namespace kestrova
