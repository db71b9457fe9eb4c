/*
 * A JSON reader and writer. parse runs a recursive-descent Parser over a string_view that tracks
 * line and column for every error and records start and end positions on each value. Integers
 * become Int or UInt when they fit in 64 bits and floats otherwise. Typed readers (get_*,
 * get_variant, read_fields) then check a parsed Value's type and range, and report errors at the
 * value's position with text built by describe. Writer appends compact JSON to a string and
 * decides on commas from the last byte it wrote.
 */
#include "json/json.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrova::json {

// ---- errors and values -------------------------------------------------------

std::string Error::text() const { return fmt::format("{} at line {} column {}", message, at.line, at.column); }

// A linear search; when an object repeats a key, the first member wins.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// Containers report errors at their start, just after the opening bracket; scalars report at their
// end.
Position Value::error_position() const { return (type == Type::Array || type == Type::Object) ? start : end; }

std::string Value::describe() const {
    switch (type) {
        case Type::Null: return "null";
        case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
        case Type::Int: return fmt::format("integer `{}`", int_value);
        case Type::UInt: return fmt::format("integer `{}`", uint_value);
        case Type::Float: {
            std::string s = "floating point `";
            append_float(s, float_value);
            return s + "`";
        }
        case Type::String: {
            std::string s = "string ";
            // The string is cut by quoted_excerpt before being escaped and quoted.
            append_string(s, quoted_excerpt(string));
            return s;
        }
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    // Reached only when type holds a value outside the enumeration.
    return "value";
}

// ---- parser ----------------------------------------------------------------

namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Value> parse_document() {
        skip_blanks();
        Value v;
        if (auto r = parse_value(v, 0); !r) return std::unexpected(r.error());
        skip_blanks();
        if (i_ < s_.size()) {
            // The stray byte is consumed first so that the error's column points at it.
            consume();
            return std::unexpected(Error{"trailing characters", pos()});
        }
        return v;
    }

private:
    std::string_view s_;
    // i_ is a byte index; line_ counts from 1; line_start_ is the index of the current line's
    // first byte.
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;

    // The column counts bytes consumed on the line; after reading the first byte of a line, the
    // column is 1.
    Position pos() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
    bool at_end() const { return i_ >= s_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
    // Line counting happens only here, so every byte that can be a line break must pass through
    // consume.
    unsigned char consume() {
        unsigned char c = peek();
        ++i_;
        if (c == '\n') {
            ++line_;
            line_start_ = i_;
        }
        return c;
    }
    std::unexpected<Error> fail(std::string message) const { return std::unexpected(Error{std::move(message), pos()}); }
    // Fails at the next byte (read), or at the end of the text with the EOF message.
    std::unexpected<Error> fail_here(std::string message, const char* eof_message) {
        if (at_end()) return fail(eof_message);
        consume();
        return fail(std::move(message));
    }

    // Only the four JSON whitespace bytes are skipped.
    void skip_blanks() {
        while (!at_end()) {
            unsigned char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            consume();
        }
    }

    // Containers receive depth + 1. An unknown byte is consumed so that the "expected value" error
    // points at it.
    Result<void> parse_value(Value& v, int depth) {
        if (at_end()) return fail("EOF while parsing a value");
        unsigned char c = peek();
        switch (c) {
            case 'n': return parse_literal(v, "null", Value::Type::Null, false);
            case 't': return parse_literal(v, "true", Value::Type::Bool, true);
            case 'f': return parse_literal(v, "false", Value::Type::Bool, false);
            case '"': {
                consume();
                v.start = pos();
                v.type = Value::Type::String;
                if (auto r = parse_string_body(v.string); !r) return r;
                v.end = pos();
                return {};
            }
            case '[': return parse_array(v, depth + 1);
            case '{': return parse_object(v, depth + 1);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
                consume();
                return fail("expected value");
        }
    }

    // The first letter was matched by the caller. Example: "nul" at the end of text gives an EOF
    // error, and "nulx" gives "expected ident" at the x.
    Result<void> parse_literal(Value& v, std::string_view word, Value::Type type, bool b) {
        consume();
        v.start = pos();
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (at_end()) return fail("EOF while parsing a value");
            if (consume() != static_cast<unsigned char>(word[k])) return fail("expected ident");
        }
        v.type = type;
        v.boolean = b;
        v.end = pos();
        return {};
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // begin keeps a leading '-' in the token for from_chars, while the integer path uses only the
    // digits, with the sign held in negative.
    Result<void> parse_number(Value& v) {
        std::size_t begin = i_;
        bool negative = false;
        if (peek() == '-') {
            consume();
            negative = true;
        }
        v.start = pos();
        if (at_end()) return fail("EOF while parsing a value");
        if (!is_digit(peek())) {
            consume();
            return fail("invalid number");
        }
        std::size_t int_begin = i_;
        // A leading 0 may not be followed by another digit, so "01" is invalid while "0.5" is not.
        if (consume() == '0') {
            if (!at_end() && is_digit(peek())) {
                consume();
                return fail("invalid number");
            }
        } else {
            while (!at_end() && is_digit(peek())) consume();
        }
        std::size_t int_end = i_;
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            consume();
            is_float = true;
            if (at_end()) return fail("EOF while parsing a value");
            if (!is_digit(peek())) {
                consume();
                return fail("invalid number");
            }
            while (!at_end() && is_digit(peek())) consume();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            consume();
            is_float = true;
            if (!at_end() && (peek() == '+' || peek() == '-')) consume();
            if (at_end()) return fail("EOF while parsing a value");
            if (!is_digit(peek())) {
                consume();
                return fail("invalid number");
            }
            while (!at_end() && is_digit(peek())) consume();
        }
        v.end = pos();
        std::string_view token = s_.substr(begin, i_ - begin);

        // Example: "-9223372036854775808" has magnitude kMaxI64 + 1 and becomes INT64_MIN;
        // "18446744073709551615" becomes UInt; "18446744073709551616" overflows from_chars and
        // falls through to the float path.
        if (!is_float) {
            std::uint64_t magnitude = 0;
            std::string_view digits = s_.substr(int_begin, int_end - int_begin);
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (ec == std::errc() && p == digits.data() + digits.size()) {
                constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                if (!negative && magnitude <= kMaxI64) {
                    v.type = Value::Type::Int;
                    v.int_value = static_cast<std::int64_t>(magnitude);
                    return {};
                }
                if (!negative) {
                    v.type = Value::Type::UInt;
                    v.uint_value = magnitude;
                    return {};
                }
                if (magnitude <= kMaxI64 + 1) {
                    v.type = Value::Type::Int;
                    v.int_value = magnitude == kMaxI64 + 1 ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(magnitude);
                    return {};
                }
            }
            // Integers beyond 64 bits are read as floats.
        }
        double d = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
        // from_chars reports result_out_of_range for both overflow and underflow and leaves d
        // unchanged, so the exponent's sign decides: "1e400" is an error and "-1e-400" becomes
        // -0.0.
        if (ec == std::errc::result_out_of_range) {
            if (decimal_exponent(token) > 0) return std::unexpected(Error{"number out of range", v.end});
            d = negative ? -0.0 : 0.0;  // underflow
        } else if (ec != std::errc() || p != token.data() + token.size() || !std::isfinite(d)) {
            return std::unexpected(Error{"number out of range", v.end});
        }
        v.type = Value::Type::Float;
        v.float_value = d;
        return {};
    }

    // Roughly the power of ten of a valid number token's leading digit; only
    // its sign matters (overflow versus underflow).
    static long long decimal_exponent(std::string_view t) {
        std::size_t k = 0;
        if (k < t.size() && t[k] == '-') ++k;
        long long lead = 0;  // digits before the point, after leading zeros
        bool seen_nonzero = false;
        long long zeros_after_point = 0;
        for (; k < t.size() && is_digit(t[k]); ++k) {
            if (t[k] != '0') seen_nonzero = true;
            if (seen_nonzero) ++lead;
        }
        if (k < t.size() && t[k] == '.') {
            ++k;
            for (; k < t.size() && is_digit(t[k]); ++k) {
                if (!seen_nonzero && t[k] == '0') {
                    ++zeros_after_point;
                } else {
                    seen_nonzero = true;
                }
            }
        }
        long long exp = 0;
        if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
            ++k;
            bool neg = false;
            if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
            for (; k < t.size() && is_digit(t[k]); ++k) {
                if (exp < 1000000000) exp = exp * 10 + (t[k] - '0');
            }
            if (neg) exp = -exp;
        }
        return exp + (lead > 0 ? lead : -zeros_after_point);
    }

    static int hex_value(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Example: "00e9" yields 0xE9. A non-hex byte fails after being consumed.
    Result<std::uint32_t> parse_hex4() {
        std::uint32_t u = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            int h = hex_value(consume());
            if (h < 0) return fail("invalid escape");
            u = (u << 4) | static_cast<std::uint32_t>(h);
        }
        return u;
    }


    // One UTF-8 sequence whose lead byte `c` was just read; copied when well-formed.
    Result<void> copy_utf8(std::string& out, unsigned char c) {
        int extra;
        std::uint32_t cp;
        std::uint32_t min;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return fail("invalid unicode code point");
        }
        // The lead byte has already been read, so the sequence starts one byte back.
        std::size_t begin = i_ - 1;
        for (int k = 0; k < extra; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            unsigned char b = consume();
            if ((b & 0xC0) != 0x80) return fail("invalid unicode code point");
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid unicode code point");
        out.append(s_.substr(begin, i_ - begin));
        return {};
    }

    // After the opening quote; leaves the closing quote read.
    Result<void> parse_string_body(std::string& out) {
        for (;;) {
            // Copy the plain run in one piece.
            std::size_t run = i_;
            while (run < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            out.append(s_.substr(i_, run - i_));
            i_ = run;
            if (at_end()) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_++]);  // never a line break that counts
            if (c == '"') return {};
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                if (auto r = copy_utf8(out, c); !r) return r;
                continue;
            }
            // Escape.
            if (at_end()) return fail("EOF while parsing a string");
            unsigned char e = consume();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto u = parse_hex4();
                    if (!u) return std::unexpected(u.error());
                    std::uint32_t cp = *u;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (at_end()) return fail("EOF while parsing a string");
                        if (consume() != '\\') return fail("lone leading surrogate in hex escape");
                        if (at_end()) return fail("EOF while parsing a string");
                        if (consume() != 'u') return fail("lone leading surrogate in hex escape");
                        auto low = parse_hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    Result<void> parse_array(Value& v, int depth) {
        consume();
        v.start = pos();
        // Depth is checked after the bracket is consumed, so the error points at the bracket.
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        v.type = Value::Type::Array;
        skip_blanks();
        if (!at_end() && peek() == ']') {
            consume();
            v.end = pos();
            return {};
        }
        for (;;) {
            skip_blanks();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ']') {
                consume();
                // Example: "[1,]" ends here with the position after the ']'.
                return fail("trailing comma");
            }
            // The item is added before it is parsed; on failure the whole parse fails, so a partly
            // filled item is never returned.
            Value& item = v.items.emplace_back();
            if (auto r = parse_value(item, depth); !r) return r;
            skip_blanks();
            if (at_end()) return fail("EOF while parsing a list");
            unsigned char c = consume();
            if (c == ']') break;
            if (c != ',') return fail("expected `,` or `]`");
        }
        v.end = pos();
        return {};
    }

    Result<void> parse_object(Value& v, int depth) {
        consume();
        v.start = pos();
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        v.type = Value::Type::Object;
        skip_blanks();
        if (!at_end() && peek() == '}') {
            consume();
            v.end = pos();
            return {};
        }
        for (;;) {
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object");
            unsigned char c = peek();
            if (c == '}') {
                consume();
                return fail("trailing comma");
            }
            if (c != '"') {
                consume();
                return fail("key must be a string");
            }
            consume();
            // Every member is kept in document order, duplicates included; key_end records where
            // the key ends for errors in read_fields.
            Member& m = v.members.emplace_back();
            if (auto r = parse_string_body(m.key); !r) return r;
            m.key_end = pos();
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object");
            if (consume() != ':') return fail("expected `:`");
            skip_blanks();
            if (auto r = parse_value(m.value, depth); !r) return r;
            skip_blanks();
            if (at_end()) return fail("EOF while parsing an object");
            c = consume();
            if (c == '}') break;
            if (c != ',') return fail("expected `,` or `}`");
        }
        v.end = pos();
        return {};
    }
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).parse_document(); }

// ---- typed readers -------------------------------------------------------------

Error invalid_type(const Value& v, std::string_view expected) {
    return Error{fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.error_position()};
}

namespace {

// For unsigned T the minimum is 0, so every negative Int fails the first test. Example: get_u16 on
// 70000 gives "invalid value: integer `70000`, expected u16". A Float such as 1.0 is a type error,
// not a range error.
template <class T>
Result<T> get_integer(const Value& v, const char* expected) {
    if (v.type == Value::Type::Int) {
        std::int64_t n = v.int_value;
        if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            (n < 0 || static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return static_cast<T>(n);
        return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected {}", n, expected), v.end});
    }
    if (v.type == Value::Type::UInt) {
        if (v.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v.uint_value);
        return std::unexpected(
            Error{fmt::format("invalid value: integer `{}`, expected {}", v.uint_value, expected), v.end});
    }
    return std::unexpected(invalid_type(v, expected));
}

}  // namespace

Result<std::string> get_string(const Value& v) {
    if (v.type != Value::Type::String) return std::unexpected(invalid_type(v, "a string"));
    return v.string;
}

Result<bool> get_bool(const Value& v) {
    if (v.type != Value::Type::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
}

Result<std::int32_t> get_i32(const Value& v) { return get_integer<std::int32_t>(v, "i32"); }
Result<std::int64_t> get_i64(const Value& v) { return get_integer<std::int64_t>(v, "i64"); }
Result<std::uint16_t> get_u16(const Value& v) { return get_integer<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> get_u32(const Value& v) { return get_integer<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> get_u64(const Value& v) { return get_integer<std::uint64_t>(v, "u64"); }

Result<double> get_f64(const Value& v) {
    switch (v.type) {
        // Integers above 2^53 can lose precision in the conversion.
        case Value::Type::Int: return static_cast<double>(v.int_value);
        case Value::Type::UInt: return static_cast<double>(v.uint_value);
        case Value::Type::Float: return v.float_value;
        default: return std::unexpected(invalid_type(v, "f64"));
    }
}

// The first item that is not a string fails the whole array.
Result<std::vector<std::string>> get_string_array(const Value& v) {
    if (v.type != Value::Type::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        auto s = get_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Result<std::optional<std::string>> get_opt_string(const Value& v) {
    // null gives an empty optional; any other type must pass get_string.
    if (v.is_null()) return std::optional<std::string>();
    auto s = get_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

Result<std::optional<std::int64_t>> get_opt_i64(const Value& v) {
    if (v.is_null()) return std::optional<std::int64_t>();
    auto n = get_i64(v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::int64_t>(*n);
}

Result<std::optional<double>> get_opt_f64(const Value& v) {
    if (v.is_null()) return std::optional<double>();
    auto d = get_f64(v);
    if (!d) return std::unexpected(d.error());
    return std::optional<double>(*d);
}

namespace {

// Example: names a and b give "one of `a`, `b`"; an empty list gives "one of " alone.
std::string one_of(std::span<const std::string_view> names) {
    std::string out = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += '`';
        out += names[k];
        out += '`';
    }
    return out;
}

}  // namespace

// The comparison is exact and case-sensitive, and the index of the first equal name is returned.
std::expected<std::size_t, std::string> match_variant(std::string_view text, std::span<const std::string_view> names) {
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == text) return k;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", quoted_excerpt(text), one_of(names)));
}

Result<std::size_t> get_variant(const Value& v, std::span<const std::string_view> names) {
    if (v.type != Value::Type::String) return std::unexpected(invalid_type(v, one_of(names)));
    auto k = match_variant(v.string, names);
    // A name that does not match is reported at the end of the string value.
    if (!k) return std::unexpected(Error{k.error(), v.end});
    return *k;
}

// Members are read in document order and each known key calls its field's read. Keys not in fields
// are ignored, even when repeated. A known key seen twice fails at the second key's end. Missing
// required fields are reported at the object's end, and only after every member has been read.
Result<void> read_fields(const Value& v, std::string_view expected, std::span<const Field> fields) {
    if (v.type != Value::Type::Object) return std::unexpected(invalid_type(v, expected));
    std::vector<char> seen(fields.size(), 0);
    for (const auto& m : v.members) {
        std::size_t k = 0;
        while (k < fields.size() && fields[k].key != m.key) ++k;
        if (k == fields.size()) continue;  // unknown key: skipped with its value
        if (seen[k]) return std::unexpected(Error{fmt::format("duplicate field `{}`", m.key), m.key_end});
        seen[k] = 1;
        if (auto r = fields[k].read(m.value); !r) return r;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].required && !seen[k])
            return std::unexpected(Error{fmt::format("missing field `{}`", fields[k].key), v.end});
    }
    return {};
}

// ---- writer --------------------------------------------------------------------

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, k - run));
        run = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

// to_chars gives the shortest text that reads back to the same double. ".0" is added to integral
// results so they read back as floats: 3.0 becomes "3" and then "3.0". The 'n' in the search set
// matches "inf" and "nan".
void append_float(std::string& out, double d) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(p - buf) : 0);
    out.append(text);
    if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

// A comma goes in unless nothing has been written past start_ or the last byte opens a container
// or ends a key. After a value, '}' or ']', the next item gets a comma.
void Writer::separate() {
    if (out_.size() <= start_) return;
    char last = out_.back();
    if (last != '{' && last != '[' && last != ':') out_.push_back(',');
}

Writer& Writer::begin_object() {
    separate();
    out_.push_back('{');
    return *this;
}
// Closing brackets skip separate, since a comma must never come before them.
Writer& Writer::end_object() {
    out_.push_back('}');
    return *this;
}
Writer& Writer::begin_array() {
    separate();
    out_.push_back('[');
    return *this;
}
Writer& Writer::end_array() {
    out_.push_back(']');
    return *this;
}
Writer& Writer::key(std::string_view k) {
    separate();
    append_string(out_, k);
    out_.push_back(':');
    return *this;
}
Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}
Writer& Writer::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}
Writer& Writer::value(std::int64_t n) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}
Writer& Writer::value(std::uint64_t n) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}
Writer& Writer::value(double d) {
    // Non-finite numbers have no JSON form and are written as null.
    if (!std::isfinite(d)) return null();
    separate();
    append_float(out_, d);
    return *this;
}
Writer& Writer::measurement(double d) {
    // In the Stored form a non-finite measurement becomes 0.0; in other forms it becomes null
    // through value.
    if (!std::isfinite(d) && form_ == JsonForm::Stored) d = 0.0;
    return value(d);
}
Writer& Writer::value(std::string_view s) {
    separate();
    append_string(out_, s);
    return *this;
}
// The text is appended without checks; the next separate decides on a comma from its last byte.
Writer& Writer::raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
}

}  // namespace kestrova::json
