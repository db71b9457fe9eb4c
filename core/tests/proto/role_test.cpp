/*
 * Checks how a RoleBinding and its parts are written to JSON and read back, and how roles and link
 * kinds turn into text and back. A fixed binding and its exact stored text serve as the baseline.
 * Most failure cases swap one fragment of that text and expect the reader's message, ending with
 * the column where reading stopped. Each health variant is also checked against
 * health_block_reason, which gives a reason only for some of them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "proto/device.h"
#include "proto/role.h"

using namespace kestrova;

namespace {

// Sets every field except settings and driver_borderless_scale, so the write covers attention and
// a health that carries a detail. The unset scale appears as null in kBindingJson.
RoleBinding binding() {
    RoleBinding b;
    b.role = Role::Second;
    b.device_name = "Foto_Kedua";
    b.display_name = "Foto Kedua";
    b.port = "usb://Foto/Kedua?serial=1";
    b.driver = "Foto 4x6";
    b.driver_version = "1.2";
    b.settings_bytes = 3;
    b.scale_percent = 100;
    b.copies_in_driver = 1;
    b.paper_label = "4 x 6 in";
    b.geometry = Geometry{101.6, 152.4, 101.6, 152.4, 0, 0, 300, 300, true};
    b.health = RoleHealth::offline("Kabel lepas");
    b.updated_at_ms = 1765700000000;
    b.attention = PrinterAttention{"paused", "Dijeda"};
    return b;
}

// The millimetre fields are written as floating-point numbers, so the zero margins appear as 0.0,
// while the dpi values stay plain integers.
const std::string kGeometryJson =
    R"({"sheetWMm":101.6,"sheetHMm":152.4,"printableWMm":101.6,"printableHMm":152.4,"marginXMm":0.0,)"
    R"("marginYMm":0.0,"dpiX":300,"dpiY":300,"borderless":true})";

// Exact stored text of binding(). Settings has no key here. driverBorderlessScale follows
// updatedAtMs and is null when unset, and attention comes last when present.
const std::string kBindingJson =
    R"({"role":"second","deviceName":"Foto_Kedua","displayName":"Foto Kedua","port":"usb://Foto/Kedua?serial=1",)"
    R"("driver":"Foto 4x6","driverVersion":"1.2","settingsBytes":3,"scalePercent":100,"copiesInDriver":1,)"
    R"("paperLabel":"4 x 6 in","geometry":)" +
    kGeometryJson +
    R"(,"health":{"kind":"offline","detail":"Kabel lepas"},"updatedAtMs":1765700000000,)"
    R"("driverBorderlessScale":null,"attention":{"code":"paused","message":"Dijeda"}})";

// Uses the Stored form unless told otherwise. The non-finite test writes the Output form to
// compare the two.
std::string write(const RoleBinding& b, json::JsonForm form = json::JsonForm::Stored) {
    std::string out;
    write_role_binding_json(b, out, form);
    return out;
}

// Replaces the first occurrence of from. It records a test failure when from is absent, so a stale
// fragment cannot quietly leave the baseline unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Builds the position suffix of a reader error for one-line text. The column is the 1-based
// position of needle's last character. Example: in {"a":1} with needle "a" in quotes, find gives 1
// and the size is 3, so the column is 4.
std::string after(const std::string& text, const std::string& needle) {
    return " at line 1 column " + std::to_string(text.find(needle) + needle.size());
}

}  // namespace

TEST(RoleBindingJson, WritesItsExactFormAndReadsBackEqual) {
    RoleBinding b = binding();
    b.settings = "abc";
    EXPECT_EQ(write(b), kBindingJson);

    auto back = role_binding_from_json(kBindingJson);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->settings.empty()) << "settings travel in their own column";
    // Copied over so the comparison below covers only what the JSON carries.
    back->settings = b.settings;
    EXPECT_EQ(*back, b);

    // Without attention the key is left out; a scale comes after updatedAtMs.
    b.attention.reset();
    b.driver_borderless_scale = 1.05;
    std::string text = write(b);
    EXPECT_TRUE(text.ends_with(R"("updatedAtMs":1765700000000,"driverBorderlessScale":1.05})")) << text;
    auto again = role_binding_from_json(text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->attention, std::nullopt);
    EXPECT_EQ(again->driver_borderless_scale, 1.05);
    // An explicit null attention reads the same as an absent key.
    EXPECT_EQ(role_binding_from_json(replaced(kBindingJson, R"("attention":{"code":"paused","message":"Dijeda"})",
                                              R"("attention":null)"))
                  ->attention,
              std::nullopt);
}

TEST(RoleBindingJson, HealthFormsAndTheBlockRule) {
    struct Case {
        RoleHealth health;
        std::string json;
        std::optional<std::string> block;
    };
    // ok and missing are written with kind alone; the other kinds also write their detail.
    const Case cases[] = {
        {RoleHealth::ok(), R"({"kind":"ok"})", std::nullopt},
        {RoleHealth::missing(), R"({"kind":"missing"})",
         "printer tidak ditemukan di komputer ini — pilih lagi dengan tombol Pilih printer di Setup"},
        {RoleHealth::devmode_stale("X"), R"({"kind":"devmodeStale","detail":"X"})",
         "setelan printer ditolak driver (X) — buka Setelan printer sekali lagi"},
        {RoleHealth::offline("mati"), R"({"kind":"offline","detail":"mati"})", std::nullopt},
        {RoleHealth::needs_review("cek"), R"({"kind":"needsReview","detail":"cek"})", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string out;
        json::Writer w(out);
        write_role_health(w, c.health);
        EXPECT_EQ(out, c.json);
        auto back = json::read_text<RoleHealth>(out, read_role_health);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.health);
        // Only missing and devmodeStale yield a block reason, and devmodeStale puts its detail
        // into the text. offline and needsReview carry a detail but give nullopt.
        EXPECT_EQ(health_block_reason(c.health), c.block) << c.json;
    }
}

TEST(RoleBindingJson, HealthReading) {
    auto read = [](std::string_view text) { return json::read_text<RoleHealth>(text, read_role_health); };
    // Key order does not matter. For ok, a null detail and an unknown key are both accepted on the
    // next line.
    EXPECT_EQ(read(R"({"detail":"d","kind":"needsReview"})").value(), RoleHealth::needs_review("d"));
    EXPECT_EQ(read(R"({"kind":"ok","detail":null,"other":[1]})").value(), RoleHealth::ok());
    // Kinds that carry a detail require it. The error points at the closing brace, and column 18
    // is the length of the whole text.
    EXPECT_EQ(read(R"({"kind":"offline"})").error(), "missing field `detail` at line 1 column 18");
    EXPECT_EQ(read(R"({"detail":"x"})").error(), "missing field `kind` at line 1 column 14");
    EXPECT_EQ(read(R"({"kind":"offline","detail":5})").error(),
              "invalid type: integer `5`, expected a string at line 1 column 28");
    EXPECT_EQ(read(R"({"kind":"gone"})").error(),
              "unknown variant `gone`, expected one of `ok`, `missing`, `devmodeStale`, `offline`, `needsReview` at line 1 "
              "column 14");
    // A repeated key is refused even when its value is the same. Column 19 is the closing quote of
    // the second kind.
    EXPECT_EQ(read(R"({"kind":"ok","kind":"ok"})").error(), "duplicate field `kind` at line 1 column 19");
}

TEST(RoleBindingJson, MalformedBindingsGiveTheReadersText) {
    const std::string& b = kBindingJson;
    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> cases;
    {
        // With dpiY gone, the reader notices only at the closing brace of geometry, which comes
        // right after borderless:true.
        std::string t = replaced(b, R"(,"dpiY":300)", "");
        cases.push_back({t, "missing field `dpiY`" + after(t, R"("dpiX":300,"borderless":true})")});
    }
    {
        std::string t = replaced(b, R"("geometry":)" + kGeometryJson + ",", "");
        // Without geometry, the missing key is found only when the outer object closes, so the
        // column equals the length of the text.
        cases.push_back({t, "missing field `geometry` at line 1 column " + std::to_string(t.size())});
    }
    {
        // A null where an object is expected is a type error, not a missing field.
        std::string t = replaced(b, R"("geometry":)" + kGeometryJson, R"("geometry":null)");
        cases.push_back({t, "invalid type: null, expected struct Geometry" + after(t, R"("geometry":null)")});
    }
    {
        std::string t = replaced(b, R"("marginXMm":0.0)", R"("marginXMm":null)");
        // Geometry numbers do not accept null when read, even though the Output form can write
        // null for a non-finite value.
        cases.push_back({t, "invalid type: null, expected f64" + after(t, R"("marginXMm":null)")});
    }
    {
        std::string t = replaced(b, R"("role":"second")", R"("role":"third")");
        cases.push_back({t, "unknown variant `third`, expected one of `main`, `second`" + after(t, R"("third")")});
    }
    {
        std::string t = replaced(b, R"("message":"Dijeda")", R"("message":"Dijeda","code":"x")");
        // The duplicate inside the nested attention object is caught at the second code key, which
        // now comes after message.
        cases.push_back({t, "duplicate field `code`" + after(t, R"("Dijeda","code")")});
    }
    {
        std::string t = replaced(b, R"("settingsBytes":3)", R"("settingsBytes":-3)");
        // settingsBytes is read as an unsigned 64-bit value, so a negative number is refused
        // rather than wrapped.
        cases.push_back({t, "invalid value: integer `-3`, expected u64" + after(t, "-3")});
    }
    // ASSERT_FALSE stops the test at the first case that unexpectedly reads successfully.
    for (const auto& c : cases) {
        auto r = role_binding_from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(RoleBindingJson, AnyAttentionCodeReads) {
    // Unlike the enum fields, the attention code is free text, and an unlisted value reads as it
    // stands.
    auto r = role_binding_from_json(replaced(kBindingJson, R"("code":"paused")", R"("code":"kertas-macet")"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->attention->code, "kertas-macet");
}

TEST(RoleBindingJson, NonFiniteGeometryIsStoredAsZero) {
    RoleBinding b = binding();
    b.geometry.sheet_w_mm = NAN;
    b.driver_borderless_scale = INFINITY;
    // The Output form writes a non-finite number as null.
    EXPECT_NE(write(b, json::JsonForm::Output).find(R"({"sheetWMm":null,)"), std::string::npos);
    // The Stored form must still read back. A NaN geometry value returns as 0.0 and an infinite
    // scale returns as absent.
    auto back = role_binding_from_json(write(b, json::JsonForm::Stored));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->geometry.sheet_w_mm, 0.0);
    EXPECT_EQ(back->driver_borderless_scale, std::nullopt);
}

TEST(RoleAndLink, TextsAndColumnForms) {
    EXPECT_EQ(serialize_role(Role::Main), "\"main\"");
    EXPECT_EQ(serialize_role(Role::Second), "\"second\"");
    EXPECT_EQ(role_label(Role::Second), "Printer kedua");
    // Variant names are matched case-sensitively, so Main is refused.
    EXPECT_EQ(parse_role("Main").error(), "unknown variant `Main`, expected one of `main`, `second`");
    EXPECT_EQ(parse_link_kind("lan").error(), "unknown variant `lan`, expected one of `wifi`, `ethernet`, `virtual`");
    EXPECT_EQ(serialize_link_kind(LinkKind::Virtual), "\"virtual\"");

    struct Case {
        std::string column;
        LinkKind kind;
    };
    // link_kind_from_column accepts only a quoted known variant, with surrounding blanks allowed.
    // A bare word, an unknown or uppercase name, trailing text, an empty column or a number all
    // fall back to Wifi.
    const Case cases[] = {
        {"\"ethernet\"", LinkKind::Ethernet}, {" \"virtual\" ", LinkKind::Virtual}, {"ethernet", LinkKind::Wifi},
        {"\"lan\"", LinkKind::Wifi},          {"\"ethernet\" x", LinkKind::Wifi},   {"", LinkKind::Wifi},
        {"\"ETHERNET\"", LinkKind::Wifi},     {"1", LinkKind::Wifi},
    };
    for (const auto& c : cases) EXPECT_EQ(link_kind_from_column(c.column), c.kind) << c.column;
}
