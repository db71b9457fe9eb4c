/*
 * Exercises the JSON module from both ends: `json::parse` turns text into a `Value` tree or an
 * error whose text ends with a line and column, and the typed readers, `read_fields`, `read_text`
 * and the variant matchers then check a parsed tree against what a record expects. `json::Writer`
 * runs the other way, appending compact JSON to a caller's string. Its Output and Stored forms
 * differ in how `measurement` writes NaN. Error positions follow one pattern: scalars are reported
 * at their last character, and maps and sequences at their opening bracket.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrova;

namespace {

// Folds success and failure into one string so each case is a single `EXPECT_EQ`. A text that
// unexpectedly parses yields "(parsed)", which matches no expected message.
std::string parse_error(std::string_view text) {
    auto v = json::parse(text);
    return v ? std::string("(parsed)") : v.error().text();
}

}  // namespace

TEST(JsonParse, MalformedTextsGiveTheirMessageAndPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The entries with `\x` escapes put raw bytes inside a string literal that are not valid
    // UTF-8. The parser reports them as "invalid unicode code point" at the offending byte, not at
    // the string's end.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"?", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3(\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},  // encoded surrogate
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"\n\n  ?", "expected value at line 3 column 3"},
        {"{\"a\":\n  [1,\n   x]}", "expected value at line 3 column 4"},
    };
    // The input is streamed after a failure so the report names which case broke.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Exactly 128 levels parse; the 129th opening bracket is refused at its own column, 129.
TEST(JsonParse, NestingStopsAfter128Levels) {
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json::parse(ok).has_value());
    std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
    // Each repetition of `{"a":[` is 6 characters and opens two levels. After 64 repetitions, at
    // 384 characters, the next brace sits at column 385.
    std::string mixed;
    for (int k = 0; k < 65; ++k) mixed += "{\"a\":[";
    // 64 pairs make 128 levels; the brace of the 65th is the 129th.
    EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column " + std::to_string(64 * 6 + 1));
    // Far deeper than the limit ends the same way, without exhausting the stack.
    EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, ValuesNumbersAndStrings) {
    // The text spans the integer edges: int64 minimum, uint64 maximum, and one past it, which
    // becomes Float. It also holds an underflowing exponent, a surrogate pair spelled as two
    // escapes, and the key "a" twice.
    auto v = json::parse(" {\"i\":-9223372036854775808,\"u\":18446744073709551615,\"big\":18446744073709551616,"
                         "\"f\":1.5e2,\"tiny\":1e-400,\"s\":\"\\u00e9\\ud83d\\ude00\\n\xc3\xa9\",\"a\":[true,false,null],"
                         "\"a\":2} ");
    ASSERT_TRUE(v) << v.error().text();
    // Negative numbers that fit int64 become Int, and non-negative ones beyond int64 but within
    // uint64 become UInt.
    EXPECT_EQ(v->find("i")->type, json::Value::Type::Int);
    EXPECT_EQ(v->find("i")->int_value, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v->find("u")->type, json::Value::Type::UInt);
    EXPECT_EQ(v->find("u")->uint_value, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(v->find("big")->type, json::Value::Type::Float);
    EXPECT_EQ(v->find("f")->float_value, 150.0);
    // Underflow rounds to 0.0 rather than failing, unlike "1e400" above, which is out of range.
    EXPECT_EQ(v->find("tiny")->float_value, 0.0);
    EXPECT_EQ(v->find("s")->string, "\xc3\xa9\xf0\x9f\x98\x80\n\xc3\xa9");
    EXPECT_EQ(v->find("a")->items.size(), 3u) << "the first of two equal keys";
    EXPECT_EQ(v->members.size(), 8u) << "duplicates are kept for the record readers to judge";
}

TEST(JsonRead, TypedReadersCheckTypeAndRange) {
    // Parse failures carry a "parse: " prefix so they cannot pass for a reader's own error.
    // `getter` is generic, so any `get_*` function fits.
    auto read = [](std::string_view text, auto getter) -> std::string {
        auto v = json::parse(text);
        if (!v) return "parse: " + v.error().text();
        auto r = getter(*v);
        return r ? "ok" : r.error().text();
    };
    // Both i32 limits are accepted and one past the maximum is rejected. The position is the
    // number's last digit, column 10 for ten digits.
    EXPECT_EQ(read("2147483647", json::get_i32), "ok");
    EXPECT_EQ(read("-2147483648", json::get_i32), "ok");
    EXPECT_EQ(read("2147483648", json::get_i32), "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
    EXPECT_EQ(read("1.5", json::get_i32), "invalid type: floating point `1.5`, expected i32 at line 1 column 3");
    // "1e2" is parsed as a float, so it is shown as `100.0` and refused for i32 even though its
    // value is integral.
    EXPECT_EQ(read("1e2", json::get_i32), "invalid type: floating point `100.0`, expected i32 at line 1 column 3");
    EXPECT_EQ(read("-1", json::get_u64), "invalid value: integer `-1`, expected u64 at line 1 column 2");
    EXPECT_EQ(read("18446744073709551615", json::get_u64), "ok");
    EXPECT_EQ(read("18446744073709551615", json::get_i64),
              "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20");
    EXPECT_EQ(read("4294967296", json::get_u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read("\"7\"", json::get_i64), "invalid type: string \"7\", expected i64 at line 1 column 3");
    EXPECT_EQ(read("null", json::get_string), "invalid type: null, expected a string at line 1 column 4");
    // The leading space moves the map to column 2. Maps and sequences are reported at their
    // opening bracket, while scalars such as "null" at column 4 are reported at their end.
    EXPECT_EQ(read(" {\"a\":1}", json::get_bool), "invalid type: map, expected a boolean at line 1 column 2");
    EXPECT_EQ(read("[1]", json::get_f64), "invalid type: sequence, expected f64 at line 1 column 1");
    EXPECT_EQ(read("true", json::get_f64), "invalid type: boolean `true`, expected f64 at line 1 column 4");
    EXPECT_EQ(read("100", json::get_f64), "ok");
    // Array readers stop at the first bad element and report that element's position.
    EXPECT_EQ(read("[\"a\",2]", json::get_string_array), "invalid type: integer `2`, expected a string at line 1 column 6");
    // A length mismatch in either direction is reported at the closing bracket.
    EXPECT_EQ(read("[1,2,3]", json::get_f64_array<4>), "invalid length 3, expected an array of length 4 at line 1 column 7");
    EXPECT_EQ(read("[1,2,3,4,5]", json::get_f64_array<4>),
              "invalid length 5, expected an array of length 4 at line 1 column 11");
}

TEST(JsonRead, FieldsInTextOrderWithDuplicatesAndMissingKeys) {
    struct Rec {
        std::int32_t a = 0;
        std::string b;
    };
    // Each table row gives a key, whether it is required, and a handler that writes into `r`
    // through the by-reference capture.
    auto read = [](std::string_view text) -> std::expected<Rec, std::string> {
        return json::read_text<Rec>(text, [](const json::Value& v) -> json::Result<Rec> {
            Rec r;
            auto ok = json::read_fields(v, "struct Rec",
                                        {
                                            {"a", true, [&](const json::Value& x) -> json::Result<void> {
                                                 auto n = json::get_i32(x);
                                                 if (!n) return std::unexpected(n.error());
                                                 r.a = *n;
                                                 return {};
                                             }},
                                            {"b", false, [&](const json::Value& x) -> json::Result<void> {
                                                 auto s = json::get_string(x);
                                                 if (!s) return std::unexpected(s.error());
                                                 r.b = *s;
                                                 return {};
                                             }},
                                        });
            if (!ok) return std::unexpected(ok.error());
            return r;
        });
    };
    // The unknown key "x" appears twice, once with nested content, and both are skipped without a
    // duplicate error.
    auto r = read("{\"x\":{\"deep\":[1,{\"y\":null}]},\"x\":0,\"a\":5}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->a, 5) << "unknown keys are skipped, even twice";
    // The duplicate is blamed at the end of the second value, column 10.
    EXPECT_EQ(read("{\"a\":1,\"a\":2}").error(), "duplicate field `a` at line 1 column 10");
    // "b" is optional, but the missing required "a" is reported at the object's closing brace.
    EXPECT_EQ(read("{\"b\":\"x\"}").error(), "missing field `a` at line 1 column 9");
    // The first failure in text order wins.
    EXPECT_EQ(read("{\"b\":1,\"a\":1,\"a\":1}").error(), "invalid type: integer `1`, expected a string at line 1 column 6");
    // A non-object is described by the name passed to `read_fields`.
    EXPECT_EQ(read("[]").error(), "invalid type: sequence, expected struct Rec at line 1 column 1");
    // `read_text` refuses text after a complete record, just as `parse` does.
    EXPECT_EQ(read("{\"a\":1} x").error(), "trailing characters at line 1 column 9");
}

// Only exact, case-sensitive names match. `get_variant` lists every accepted name in order and
// adds a position, while `match_variant` works on a bare string and returns the index without one.
TEST(JsonRead, VariantsNameEveryValidText) {
    constexpr std::string_view names[] = {"wifi", "ethernet"};
    auto v = json::parse("\"lan\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::get_variant(*v, names).error().text(), "unknown variant `lan`, expected one of `wifi`, `ethernet` at line 1 column 5");
    EXPECT_EQ(json::match_variant("ethernet", names).value(), 1u);
    EXPECT_EQ(json::match_variant("Wifi", names).error(), "unknown variant `Wifi`, expected one of `wifi`, `ethernet`");
}

// The writer appends after the existing "prefix:" and emits members in call order with no spaces.
TEST(JsonWrite, CompactOrderedWithEscapesAndFloatForms) {
    std::string out = "prefix:";
    json::Writer w(out);
    w.begin_object();
    w.member("s", "q\"b\\c\n\t\x01\x7f\xc3\xa9");
    w.member("i", std::int64_t{-5});
    w.member("u", std::uint64_t{18446744073709551615ull});
    w.key("f").begin_array();
    // Integral doubles keep ".0", 1e21 switches to exponent form, -0.0 keeps its sign, and 1/3
    // gets the shortest digits that read back exactly. NaN and infinity are written as null.
    for (double d : {100.0, 0.1, -2.5, 1e21, -0.0, 152.4, 1.0 / 3.0, std::nan(""), double(INFINITY)}) w.value(d);
    w.end_array();
    // An empty optional is written as null.
    w.member("none", std::optional<std::string>());
    w.member("b", false);
    w.key("e").begin_object().end_object();
    w.key("a").begin_array().end_array();
    w.end_object();
    EXPECT_EQ(out,
              "prefix:{\"s\":\"q\\\"b\\\\c\\n\\t\\u0001\x7f\xc3\xa9\",\"i\":-5,\"u\":18446744073709551615,"
              "\"f\":[100.0,0.1,-2.5,1e+21,-0.0,152.4,0.3333333333333333,null,null],\"none\":null,\"b\":false,"
              "\"e\":{},\"a\":[]}");

    // Every written float reads back to the same value.
    auto v = json::parse(out.substr(7));
    ASSERT_TRUE(v) << v.error().text();
    // `substr(7)` drops the seven-character prefix. Item 6 is 1/3, checked for an exact round
    // trip.
    EXPECT_EQ(json::get_f64(v->find("f")->items[6]).value(), 1.0 / 3.0);
    EXPECT_EQ(v->find("s")->string, "q\"b\\c\n\t\x01\x7f\xc3\xa9");
}

// Only `measurement` depends on the form: NaN becomes null in Output and 0.0 in Stored. A plain
// `value(NaN)` is null in both, and finite measurements match `value`.
TEST(JsonWrite, MeasurementsAreZeroOnlyInTheStoredForm) {
    std::string output, stored;
    json::Writer(output, json::JsonForm::Output).begin_array().measurement(NAN).measurement(2).value(NAN).end_array();
    json::Writer(stored, json::JsonForm::Stored).begin_array().measurement(NAN).measurement(2).value(NAN).end_array();
    EXPECT_EQ(output, "[null,2.0,null]");
    EXPECT_EQ(stored, "[0.0,2.0,null]");
}
