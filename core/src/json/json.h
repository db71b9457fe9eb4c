#pragma once
// The JSON reader and writer of the whole core.
//
// Reading is done in two steps:
//   1. `parse` turns a text into a `Value` tree. It is strict: one value,
//      blanks around it only ("trailing characters" otherwise), objects and
//      arrays nested at most 128 deep ("recursion limit exceeded"), strings
//      must be valid UTF-8 without raw control characters, numbers must fit a
//      64-bit float. Every node remembers where it stands in the text, so
//      later checks can report "... at line L column C" like the parser does.
//      Objects keep all members in text order, duplicates included: whether a
//      key twice is an error depends on the record (only known keys count).
//   2. Typed readers check a node against what a record expects:
//      `get_string`, `get_i32`, ..., `read_fields` for a record with named
//      members. They give an `Error` with the message and the position; its
//      `text()` is the one-line form every caller reports.
//
// Messages (the position suffix " at line L column C" is added by `text()`):
//   invalid type: <found>, expected <wanted>     e.g. invalid type: string "x", expected i32
//   invalid value: integer `<n>`, expected <wanted>   (integer out of range)
//   invalid length <n>, expected <wanted>         (fixed-size arrays)
//   duplicate field `<key>`    missing field `<key>`
//   unknown variant `<text>`, expected one of `a`, `b`, ...
//   recursion limit exceeded   trailing characters   and the syntax messages
//   of the parser (EOF while parsing a value, expected `,` or `}`, ...).
// Positions: line counts from 1; column is the number of bytes read on that
// line when reading stopped (the last byte read is at that column).
//
// Writing is done with `Writer`, a streaming writer that appends compact JSON
// to a caller's buffer: keys in the order the caller writes them, commas
// placed by the writer, texts escaped (quote, backslash, control
// characters; everything else as UTF-8 bytes), integers in decimal, floats in
// their shortest form that reads back to the same value with ".0" on whole
// values (100.0). A float that is not finite is written as `null`, except by
// `Writer::measurement` in the stored form (see `JsonForm`).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::json {

inline constexpr int kMaxDepth = 128;

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    bool operator==(const Position&) const = default;
};

struct Error {
    std::string message;
    Position at;
    // "<message> at line L column C".
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct Member;

// One node of a parsed text.
class Value {
public:
    enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Type::Int: an integer literal within signed 64-bit
    std::uint64_t uint_value = 0;  // Type::UInt: an integer literal above signed 64-bit, within unsigned 64-bit
    double float_value = 0;        // Type::Float: a literal with fraction or exponent, or a larger integer
    std::string string;            // Type::String, decoded
    std::vector<Value> items;      // Type::Array
    std::vector<Member> members;   // Type::Object, in text order, duplicates kept

    Position start;  // after the value's first byte
    Position end;    // after the value's last byte

    bool is_null() const { return type == Type::Null; }
    bool is_number() const { return type == Type::Int || type == Type::UInt || type == Type::Float; }
    // First member with this key, or null.
    const Value* find(std::string_view key) const;
    // Where a check of this node reports: the end of a scalar, the opening
    // bracket of an array or object (a reader that wants a scalar stops there).
    Position error_position() const;
    // How a failed type check names this node: `null`, `boolean `true``,
    // `integer `5``, `floating point `1.5``, `string "x"`, `sequence`, `map`.
    // A string is quoted with quoted_excerpt (at most 200 code points).
    std::string describe() const;
};

struct Member {
    std::string key;
    Position key_end;  // after the key's closing quote
    Value value;
};

// Parses one JSON text (blanks allowed before and after).
Result<Value> parse(std::string_view text);

// ---- typed readers ----------------------------------------------------------

Error invalid_type(const Value& v, std::string_view expected);

Result<std::string> get_string(const Value& v);
Result<bool> get_bool(const Value& v);
Result<std::int32_t> get_i32(const Value& v);
Result<std::int64_t> get_i64(const Value& v);
Result<std::uint16_t> get_u16(const Value& v);
Result<std::uint32_t> get_u32(const Value& v);
Result<std::uint64_t> get_u64(const Value& v);
// Any number, integers included.
Result<double> get_f64(const Value& v);
// An array of texts.
Result<std::vector<std::string>> get_string_array(const Value& v);
// An array of exactly N numbers.
template <std::size_t N>
Result<std::array<double, N>> get_f64_array(const Value& v);

// `null` reads as none, anything else as the plain reader says.
Result<std::optional<std::string>> get_opt_string(const Value& v);
Result<std::optional<std::int64_t>> get_opt_i64(const Value& v);
Result<std::optional<double>> get_opt_f64(const Value& v);

// A text that must be one of `names` (the enumeration's texts in ordinal
// order); gives its index. Other texts fail with "unknown variant `x`,
// expected one of `a`, `b`, ..." (the text quoted with quoted_excerpt).
Result<std::size_t> get_variant(const Value& v, std::span<const std::string_view> names);
// The same check on a bare text (no position; the caller adds one if needed).
std::expected<std::size_t, std::string> match_variant(std::string_view text, std::span<const std::string_view> names);

// A record with named members.
struct Field {
    std::string_view key;
    bool required;
    // Reads the member's value into the caller's record.
    std::function<Result<void>(const Value&)> read;
};

// Checks that `v` is an object (else "invalid type: <found>, expected
// <expected>", e.g. "struct Job"), then walks its members in text order:
// an unknown key is skipped with its value; a known key seen before fails
// with "duplicate field `k`" at that key; otherwise its reader runs. Then the
// first required field not seen, in `fields` order, fails with
// "missing field `k`" at the object's closing brace.
Result<void> read_fields(const Value& v, std::string_view expected, std::span<const Field> fields);
inline Result<void> read_fields(const Value& v, std::string_view expected, std::initializer_list<Field> fields) {
    return read_fields(v, expected, std::span<const Field>(fields.begin(), fields.size()));
}

// Parses `text` and reads it with `read` (a function from a Value to
// Result<T>); gives the value or the one-line error text.
template <class T, class F>
std::expected<T, std::string> read_text(std::string_view text, F&& read) {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error().text());
    Result<T> r = read(*v);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

// ---- writer -----------------------------------------------------------------

// Which JSON a writer produces. Output JSON (console, HTTP answers) writes a
// float that is not finite as `null`. The stored form (the `json` columns)
// writes a required measurement that is not finite as 0.0, so that a stored
// record can always be read back by a reader that refuses `null` there.
enum class JsonForm { Output, Stored };

class Writer {
public:
    explicit Writer(std::string& out, JsonForm form = JsonForm::Output) : out_(out), start_(out.size()), form_(form) {}

    JsonForm form() const { return form_; }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The next member's key; follow it with exactly one value.
    Writer& key(std::string_view k);

    Writer& null();
    Writer& value(bool b);
    Writer& value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
    Writer& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
    Writer& value(std::int64_t n);
    Writer& value(std::uint64_t n);
    // A float; `null` when not finite.
    Writer& value(double d);
    Writer& value(std::string_view s);
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(const char* s) { return value(std::string_view(s)); }
    // A float that the record's reader requires to be a number: as `value`
    // in output JSON, 0.0 for a non-finite value in the stored form.
    Writer& measurement(double d);
    // Already-formed JSON, written as one value.
    Writer& raw(std::string_view json);

    // A member: key then value; none is written as `null`.
    template <class T>
    Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }
    template <class T>
    Writer& member(std::string_view k, const std::optional<T>& v) {
        key(k);
        if (!v) return null();
        return value(*v);
    }

private:
    void separate();
    std::string& out_;
    std::size_t start_;
    JsonForm form_;
};

// Appends a text as a JSON string (with quotes).
void append_string(std::string& out, std::string_view s);
// Appends a finite float in its shortest round-trip form, ".0" on whole values.
void append_float(std::string& out, double d);

// ---- template definitions ----------------------------------------------------

template <std::size_t N>
Result<std::array<double, N>> get_f64_array(const Value& v) {
    std::string expected = "an array of length " + std::to_string(N);
    if (v.type != Value::Type::Array) return std::unexpected(invalid_type(v, expected));
    if (v.items.size() != N)
        return std::unexpected(Error{"invalid length " + std::to_string(v.items.size()) + ", expected " + expected, v.end});
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto d = get_f64(v.items[i]);
        if (!d) return std::unexpected(d.error());
        out[i] = *d;
    }
    return out;
}

}  // namespace kestrova::json
