#include "proto/role.h"

#include <fmt/format.h>

namespace kestrova {

using json::Field;
using json::Result;
using json::Value;
using json::Writer;

namespace {

// Stores a typed reader's result into a member, passing its failure on.
template <class T, class R>
Result<void> assign(T& out, R&& r) {
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

}  // namespace

// ---- Role -----------------------------------------------------------------

std::string_view to_text(Role r) { return kRoleNames[static_cast<std::size_t>(r)]; }

std::expected<Role, std::string> parse_role(std::string_view text) {
    auto k = json::match_variant(text, kRoleNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<Role>(*k);
}

Result<Role> read_role(const Value& v) {
    auto k = json::get_variant(v, kRoleNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<Role>(*k);
}

std::string serialize_role(Role r) {
    std::string out;
    json::append_string(out, to_text(r));
    return out;
}

void write_role_entry(Writer& w, Role r) { w.member("role", to_text(r)); }

std::string_view role_label(Role r) { return r == Role::Main ? "Printer utama" : "Printer kedua"; }

// ---- Geometry ---------------------------------------------------------------

void write_geometry(Writer& w, const Geometry& g) {
    w.begin_object();
    w.key("sheetWMm").measurement(g.sheet_w_mm);
    w.key("sheetHMm").measurement(g.sheet_h_mm);
    w.key("printableWMm").measurement(g.printable_w_mm);
    w.key("printableHMm").measurement(g.printable_h_mm);
    w.key("marginXMm").measurement(g.margin_x_mm);
    w.key("marginYMm").measurement(g.margin_y_mm);
    w.member("dpiX", g.dpi_x);
    w.member("dpiY", g.dpi_y);
    w.member("borderless", g.borderless);
    w.end_object();
}

void write_geometry_json(const Geometry& g, std::string& out, json::JsonForm form) {
    Writer w(out, form);
    write_geometry(w, g);
}

Result<Geometry> read_geometry(const Value& v) {
    Geometry g;
    auto r = json::read_fields(v, "struct Geometry",
                               {
                                   {"sheetWMm", true, [&](const Value& x) { return assign(g.sheet_w_mm, json::get_f64(x)); }},
                                   {"sheetHMm", true, [&](const Value& x) { return assign(g.sheet_h_mm, json::get_f64(x)); }},
                                   {"printableWMm", true,
                                    [&](const Value& x) { return assign(g.printable_w_mm, json::get_f64(x)); }},
                                   {"printableHMm", true,
                                    [&](const Value& x) { return assign(g.printable_h_mm, json::get_f64(x)); }},
                                   {"marginXMm", true, [&](const Value& x) { return assign(g.margin_x_mm, json::get_f64(x)); }},
                                   {"marginYMm", true, [&](const Value& x) { return assign(g.margin_y_mm, json::get_f64(x)); }},
                                   {"dpiX", true, [&](const Value& x) { return assign(g.dpi_x, json::get_i32(x)); }},
                                   {"dpiY", true, [&](const Value& x) { return assign(g.dpi_y, json::get_i32(x)); }},
                                   {"borderless", true, [&](const Value& x) { return assign(g.borderless, json::get_bool(x)); }},
                               });
    if (!r) return std::unexpected(r.error());
    return g;
}

// ---- RoleHealth -------------------------------------------------------------

std::string_view to_text(RoleHealth::Kind k) { return kRoleHealthKindNames[static_cast<std::size_t>(k)]; }

void write_kind_entry(Writer& w, std::string_view kind) { w.member("kind", kind); }

void write_role_health(Writer& w, const RoleHealth& h) {
    w.begin_object();
    write_kind_entry(w, to_text(h.kind));
    if (h.has_detail()) w.member("detail", h.detail);
    w.end_object();
}

Result<RoleHealth> read_role_health(const Value& v) {
    // The tag decides whether `detail` is needed, and it may come after it:
    // check duplicates and the tag first, then the detail.
    const Value* kind_value = nullptr;
    const Value* detail_value = nullptr;
    auto r = json::read_fields(v, "internally tagged enum RoleHealth",
                               {
                                   {"kind", true, [&](const Value& x) -> Result<void> {
                                        kind_value = &x;
                                        return {};
                                    }},
                                   {"detail", false, [&](const Value& x) -> Result<void> {
                                        detail_value = &x;
                                        return {};
                                    }},
                               });
    if (!r) return std::unexpected(r.error());
    auto k = json::get_variant(*kind_value, kRoleHealthKindNames);
    if (!k) return std::unexpected(k.error());
    RoleHealth h;
    h.kind = static_cast<RoleHealth::Kind>(*k);
    if (!h.has_detail()) return h;  // ok and missing carry no detail; one given is ignored
    if (!detail_value) return std::unexpected(json::Error{"missing field `detail`", v.end});
    auto d = json::get_string(*detail_value);
    if (!d) return std::unexpected(d.error());
    h.detail = std::move(*d);
    return h;
}

std::optional<std::string> health_block_reason(const RoleHealth& h) {
    switch (h.kind) {
        case RoleHealth::Kind::Missing:
            return std::string("printer tidak ditemukan di komputer ini — pilih lagi lewat Setelan printer");
        case RoleHealth::Kind::DevmodeStale:
            return fmt::format("setelan printer ditolak driver ({}) — buka Setelan printer sekali lagi", h.detail);
        case RoleHealth::Kind::Ok:
        case RoleHealth::Kind::Offline:
        case RoleHealth::Kind::NeedsReview: return std::nullopt;
    }
    return std::nullopt;
}

// ---- PrinterAttention --------------------------------------------------------

void write_printer_attention(Writer& w, const PrinterAttention& a) {
    w.begin_object();
    w.member("code", a.code);
    w.member("message", a.message);
    w.end_object();
}

Result<PrinterAttention> read_printer_attention(const Value& v) {
    PrinterAttention a;
    auto r = json::read_fields(v, "struct PrinterAttention",
                               {
                                   {"code", true, [&](const Value& x) { return assign(a.code, json::get_string(x)); }},
                                   {"message", true, [&](const Value& x) { return assign(a.message, json::get_string(x)); }},
                               });
    if (!r) return std::unexpected(r.error());
    return a;
}

// ---- RoleBinding --------------------------------------------------------------

void write_role_binding(Writer& w, const RoleBinding& b) {
    w.begin_object();
    write_role_entry(w, b.role);
    w.member("deviceName", b.device_name);
    w.member("displayName", b.display_name);
    w.member("port", b.port);
    w.member("driver", b.driver);
    w.member("driverVersion", b.driver_version);
    w.member("settingsBytes", b.settings_bytes);
    w.member("scalePercent", b.scale_percent);
    w.member("copiesInDriver", b.copies_in_driver);
    w.member("paperLabel", b.paper_label);
    w.key("geometry");
    write_geometry(w, b.geometry);
    w.key("health");
    write_role_health(w, b.health);
    w.member("updatedAtMs", b.updated_at_ms);
    w.member("driverBorderlessScale", b.driver_borderless_scale);
    if (b.attention) {
        w.key("attention");
        write_printer_attention(w, *b.attention);
    }
    w.end_object();
}

void write_role_binding_json(const RoleBinding& b, std::string& out, json::JsonForm form) {
    Writer w(out, form);
    write_role_binding(w, b);
}

Result<RoleBinding> read_role_binding(const Value& v) {
    RoleBinding b;
    auto r = json::read_fields(
        v, "struct RoleBinding",
        {
            {"role", true, [&](const Value& x) { return assign(b.role, read_role(x)); }},
            {"deviceName", true, [&](const Value& x) { return assign(b.device_name, json::get_string(x)); }},
            {"displayName", true, [&](const Value& x) { return assign(b.display_name, json::get_string(x)); }},
            {"port", true, [&](const Value& x) { return assign(b.port, json::get_string(x)); }},
            {"driver", true, [&](const Value& x) { return assign(b.driver, json::get_string(x)); }},
            {"driverVersion", true, [&](const Value& x) { return assign(b.driver_version, json::get_string(x)); }},
            {"settingsBytes", true, [&](const Value& x) { return assign(b.settings_bytes, json::get_u64(x)); }},
            {"scalePercent", true, [&](const Value& x) { return assign(b.scale_percent, json::get_i32(x)); }},
            {"copiesInDriver", true, [&](const Value& x) { return assign(b.copies_in_driver, json::get_i32(x)); }},
            {"paperLabel", true, [&](const Value& x) { return assign(b.paper_label, json::get_string(x)); }},
            {"geometry", true, [&](const Value& x) { return assign(b.geometry, read_geometry(x)); }},
            {"health", true, [&](const Value& x) { return assign(b.health, read_role_health(x)); }},
            {"updatedAtMs", true, [&](const Value& x) { return assign(b.updated_at_ms, json::get_i64(x)); }},
            {"driverBorderlessScale", false,
             [&](const Value& x) { return assign(b.driver_borderless_scale, json::get_opt_f64(x)); }},
            {"attention", false, [&](const Value& x) -> Result<void> {
                 if (x.is_null()) return {};
                 return assign(b.attention, read_printer_attention(x));
             }},
        });
    if (!r) return std::unexpected(r.error());
    return b;
}

std::expected<RoleBinding, std::string> role_binding_from_json(std::string_view text) {
    return json::read_text<RoleBinding>(text, read_role_binding);
}

}  // namespace kestrova
