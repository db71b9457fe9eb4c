// A multipart part's bytes as text, in the charset its Content-Type names.
// Kept apart from the upload handler so it can be fuzzed on its own.

#include "server/part_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace kestrova {

namespace {

// ---- part text in its charset ----------------------------------------------------

enum class Charset { utf8, windows1252, utf16le, utf16be };

Charset charset_of(std::string_view label) {
    static constexpr std::string_view latin[] = {
        "windows-1252", "cp1252",    "x-cp1252", "iso-8859-1", "iso8859-1", "iso88591",        "iso_8859-1",
        "iso_8859-1:1987", "latin1", "l1",       "ascii",      "us-ascii",  "ansi_x3.4-1968", "cp819",
        "ibm819",       "csisolatin1", "iso-ir-100"};
    static constexpr std::string_view le[] = {"utf-16", "utf-16le", "unicode", "ucs-2", "csunicode",
                                              "iso-10646-ucs-2", "unicodefeff"};
    static constexpr std::string_view be[] = {"utf-16be", "unicodefffe"};
    auto in = [&](auto& list) { return std::find(std::begin(list), std::end(list), label) != std::end(list); };
    if (in(latin)) return Charset::windows1252;
    if (in(le)) return Charset::utf16le;
    if (in(be)) return Charset::utf16be;
    return Charset::utf8;
}


std::string from_windows1252(std::string_view s) {
    static constexpr std::array<std::uint16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        append_utf8(out, c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c);
    }
    return out;
}

std::expected<std::string, std::string_view> from_utf16(std::string_view s, bool little) {
    const std::string_view name = little ? "UTF-16LE" : "UTF-16BE";
    if (s.size() % 2 != 0) return std::unexpected(name);
    std::string out;
    out.reserve(s.size());
    auto unit = [&](std::size_t i) -> std::uint32_t {
        auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < s.size()) {
            std::uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) return std::unexpected(name);
        append_utf8(out, u);
    }
    return out;
}

std::expected<std::string, std::string_view> from_utf8(std::string_view s) {
    if (!is_valid_utf8(s)) return std::unexpected("UTF-8");
    return std::string(s);
}

}  // namespace

std::expected<std::string, std::string_view> decode_part_text(std::string_view bytes, std::string_view charset) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("\xEF\xBB\xBF"sv)) return from_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"sv)) return from_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF"sv)) return from_utf16(bytes.substr(2), false);
    switch (charset_of(charset)) {
        case Charset::windows1252: return from_windows1252(bytes);
        case Charset::utf16le: return from_utf16(bytes, true);
        case Charset::utf16be: return from_utf16(bytes, false);
        case Charset::utf8: break;
    }
    return from_utf8(bytes);
}

}  // namespace kestrova
