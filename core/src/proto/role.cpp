/*
 * Turns roles, sheet geometry, queue health, printer attention and whole role bindings into JSON
 * and back. Most types go through a constant field table handed to fields::write_record and
 * fields::read_record. RoleHealth and StoppedJobs are read by hand with json::read_fields, because
 * one member depends on another or holds arrays of numbers. The binding table nests the geometry,
 * health and attention writers and readers, so write_role_binding and read_role_binding drive the
 * whole tree. The stopped-jobs record is written only in JsonForm::Output, and
 * write_tablet_role_binding strips it from a copy before writing.
 */
#include "proto/role.h"

#include <fmt/format.h>
#include <utility>

#include "proto/fields.h"

namespace kestrova {

using json::Result;
using json::Value;
using json::Writer;

// ---- Role -----------------------------------------------------------------

std::string_view to_text(Role r) { return kRoleNames[static_cast<std::size_t>(r)]; }

// match_variant gives the index of `text` in kRoleNames, and that index is cast straight to Role.
// This holds because the enum follows the array order: "main" is 0 (Main) and "second" is 1
// (Second).
std::expected<Role, std::string> parse_role(std::string_view text) {
    auto k = json::match_variant(text, kRoleNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<Role>(*k);
}

// Same lookup as parse_role, but from a parsed JSON value, so a failure comes back as a
// json::Result error rather than a plain string.
Result<Role> read_role(const Value& v) {
    auto k = json::get_variant(v, kRoleNames);
    if (!k) return std::unexpected(k.error());
    return static_cast<Role>(*k);
}

// append_string writes the name as a JSON string literal, so Role::Main yields the six characters
// "main", quotes included.
std::string serialize_role(Role r) {
    std::string out;
    json::append_string(out, to_text(r));
    return out;
}

void write_role_entry(Writer& w, Role r) { w.member("role", to_text(r)); }

// Any role other than Main gets the second label; with only two enumerators, that means Second.
std::string_view role_label(Role r) { return r == Role::Main ? "Printer utama" : "Printer kedua"; }

// ---- Geometry ---------------------------------------------------------------

namespace {

using fields::Enum;
using fields::field;
using fields::Measurement;
using fields::Record;

// The six millimetre sizes are tagged Measurement, while the DPI values and borderless use the
// plain field form. read_geometry uses this same table, so writing and reading cover the same nine
// keys.
constexpr auto kGeometryTable = fields::table(
    "struct Geometry", field<Measurement>("sheetWMm", &Geometry::sheet_w_mm),
    field<Measurement>("sheetHMm", &Geometry::sheet_h_mm), field<Measurement>("printableWMm", &Geometry::printable_w_mm),
    field<Measurement>("printableHMm", &Geometry::printable_h_mm),
    field<Measurement>("marginXMm", &Geometry::margin_x_mm), field<Measurement>("marginYMm", &Geometry::margin_y_mm),
    field("dpiX", &Geometry::dpi_x), field("dpiY", &Geometry::dpi_y), field("borderless", &Geometry::borderless));

}  // namespace

void write_geometry(Writer& w, const Geometry& g) { fields::write_record(w, g, kGeometryTable); }

// A fresh Writer in the requested form appends one geometry object to `out`.
void write_geometry_json(const Geometry& g, std::string& out, json::JsonForm form) {
    Writer w(out, form);
    write_geometry(w, g);
}

Result<Geometry> read_geometry(const Value& v) { return fields::read_record<Geometry>(v, kGeometryTable); }

// ---- RoleHealth -------------------------------------------------------------

std::string_view to_text(RoleHealth::Kind k) { return kRoleHealthKindNames[static_cast<std::size_t>(k)]; }

void write_kind_entry(Writer& w, std::string_view kind) { w.member("kind", kind); }

// `detail` is written only for the kinds has_detail accepts. So ok and missing give an object with
// the single key `kind`, even when `detail` holds text.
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
    // The handlers only record where each member sits. Because `kind` is required, a missing kind
    // fails inside read_fields, so kind_value is set whenever the read succeeds.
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
    // The kind's name is looked up in kRoleHealthKindNames, whose order matches the Kind
    // enumerators; for example, "offline" is index 3, which is Offline.
    auto k = json::get_variant(*kind_value, kRoleHealthKindNames);
    if (!k) return std::unexpected(k.error());
    RoleHealth h;
    h.kind = static_cast<RoleHealth::Kind>(*k);
    if (!h.has_detail()) return h;  // ok and missing carry no detail; one given is ignored
    // No detail value exists to point at, so the error is placed at the object's end. For example,
    // {"kind":"offline"} fails here, while {"detail":"x","kind":"offline"} succeeds.
    if (!detail_value) return std::unexpected(json::Error{"missing field `detail`", v.end});
    // A detail that is present must be a string; a number or null fails the whole read.
    auto d = json::get_string(*detail_value);
    if (!d) return std::unexpected(d.error());
    h.detail = std::move(*d);
    return h;
}

// Only Missing and DevmodeStale yield a reason. The DevmodeStale text places h.detail inside the
// parentheses through fmt::format, so an empty detail leaves "()".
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
    // Reached only when kind holds a value outside the five enumerators; such a value blocks
    // nothing.
    return std::nullopt;
}

// ---- PrinterAttention --------------------------------------------------------

namespace {

// Writes the numbers as a JSON array in vector order, widening each to 64 bits for the Writer's
// value call.
void write_numbers(Writer& w, const std::vector<std::uint32_t>& numbers) {
    w.begin_array();
    for (std::uint32_t n : numbers) w.value(static_cast<std::uint64_t>(n));
    w.end_array();
}

// Anything but an array is refused. The first element that get_u32 rejects ends the read with that
// element's error, so no partial list is returned.
Result<std::vector<std::uint32_t>> read_numbers(const Value& v) {
    if (v.type != Value::Type::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<std::uint32_t> out;
    for (const Value& item : v.items) {
        auto n = json::get_u32(item);
        if (!n) return std::unexpected(n.error());
        out.push_back(*n);
    }
    return out;
}

// The three keys go out in a fixed order. `route` is written by name, taken from
// kStoppedJobRouteNames at the enumerator's index (Elsewhere is "elsewhere").
void write_stopped_jobs(Writer& w, const StoppedJobs& s) {
    w.begin_object();
    w.key("route").value(kStoppedJobRouteNames[static_cast<std::size_t>(s.route)]);
    w.key("jobs");
    write_numbers(w, s.jobs);
    w.key("holding");
    write_numbers(w, s.holding);
    w.end_object();
}

// All three members are required. Each handler converts its value straight into `s`, and the first
// handler error becomes the result of the whole read.
Result<StoppedJobs> read_stopped_jobs(const Value& v) {
    StoppedJobs s;
    auto read = json::read_fields(v, "struct StoppedJobs",
                             {{"route", true,
                               [&](const Value& x) -> Result<void> {
                                   auto i = json::get_variant(x, kStoppedJobRouteNames);
                                   if (!i) return std::unexpected(i.error());
                                   s.route = static_cast<StoppedJobRoute>(*i);
                                   return {};
                               }},
                              {"jobs", true,
                               [&](const Value& x) -> Result<void> {
                                   auto n = read_numbers(x);
                                   if (!n) return std::unexpected(n.error());
                                   s.jobs = std::move(*n);
                                   return {};
                               }},
                              {"holding", true, [&](const Value& x) -> Result<void> {
                                   auto n = read_numbers(x);
                                   if (!n) return std::unexpected(n.error());
                                   s.holding = std::move(*n);
                                   return {};
                               }}});
    if (!read) return std::unexpected(read.error());
    return s;
}

// Only code and message are in the table. `stopped` is handled by hand in the writer and reader
// below, so the writer can leave it out depending on the Writer's form.
constexpr auto kAttentionTable = fields::table("struct PrinterAttention", field("code", &PrinterAttention::code),
                                               field("message", &PrinterAttention::message));

}  // namespace

// The stopped jobs are the console's: the stored row keeps the code and the text.
void write_printer_attention(Writer& w, const PrinterAttention& a) {
    // The object is opened here rather than by write_record, so that write_members can fill in the
    // table keys and `stopped` can still be added before closing.
    w.begin_object();
    fields::write_members(w, a, kAttentionTable);
    // Under any form other than Output, for example the Stored form of the roles row, `stopped` is
    // dropped even when set.
    if (a.stopped && w.form() == json::JsonForm::Output) {
        w.key("stopped");
        write_stopped_jobs(w, *a.stopped);
    }
    w.end_object();
}

Result<PrinterAttention> read_printer_attention(const Value& v) {
    auto a = fields::read_record<PrinterAttention>(v, kAttentionTable);
    // Returns early when the table read failed, and the object check keeps v.find from being
    // called on a non-object value.
    if (!a || v.type != Value::Type::Object) return a;
    // An absent or null `stopped` leaves the optional empty. Any other value must be a complete
    // StoppedJobs, or the whole attention read fails.
    if (const Value* stopped = v.find("stopped"); stopped && !stopped->is_null()) {
        auto s = read_stopped_jobs(*stopped);
        if (!s) return std::unexpected(s.error());
        a->stopped = std::move(*s);
    }
    return a;
}

// ---- RoleBinding --------------------------------------------------------------

namespace {

// `settings` is not in the table: it lives in its own column.
constexpr auto kBindingTable = fields::table(
    "struct RoleBinding", field<Enum<kRoleNames>>("role", &RoleBinding::role),
    field("deviceName", &RoleBinding::device_name), field("displayName", &RoleBinding::display_name),
    field("port", &RoleBinding::port), field("driver", &RoleBinding::driver),
    field("driverVersion", &RoleBinding::driver_version), field("settingsBytes", &RoleBinding::settings_bytes),
    field("scalePercent", &RoleBinding::scale_percent), field("copiesInDriver", &RoleBinding::copies_in_driver),
    field("paperLabel", &RoleBinding::paper_label),
    field<Record<write_geometry, read_geometry>>("geometry", &RoleBinding::geometry),
    field<Record<write_role_health, read_role_health>>("health", &RoleBinding::health),
    field("updatedAtMs", &RoleBinding::updated_at_ms),
    field("driverBorderlessScale", &RoleBinding::driver_borderless_scale),
    field<Record<write_printer_attention, read_printer_attention>>("attention", &RoleBinding::attention)
        .omitted_when_none());

}  // namespace

// A linear scan that returns the first match. The pointer stays valid only while the vector is not
// resized or destroyed.
const RoleBinding* find_binding(const std::vector<RoleBinding>& bindings, Role role) {
    for (const auto& b : bindings)
        if (b.role == role) return &b;
    return nullptr;
}

RoleBinding* find_binding(std::vector<RoleBinding>& bindings, Role role) {
    // Reuses the const scan. The const_cast only restores the constness the caller already had,
    // since `bindings` was passed as non-const.
    return const_cast<RoleBinding*>(find_binding(std::as_const(bindings), role));
}

void write_role_binding(Writer& w, const RoleBinding& b) { fields::write_record(w, b, kBindingTable); }

void write_tablet_role_binding(Writer& w, const RoleBinding& b) {
    // Without an attention or a stopped record there is nothing to strip, so `b` is written as it
    // is.
    if (!b.attention || !b.attention->stopped) return write_role_binding(w, b);
    // The copy takes the whole binding, `settings` bytes included, so that `b` itself stays
    // unchanged.
    RoleBinding plain = b;
    plain.attention->stopped.reset();
    write_role_binding(w, plain);
}

// The form decides whether the attention's stopped jobs appear: Output keeps them, and other forms
// drop them.
void write_role_binding_json(const RoleBinding& b, std::string& out, json::JsonForm form) {
    Writer w(out, form);
    write_role_binding(w, b);
}

Result<RoleBinding> read_role_binding(const Value& v) { return fields::read_record<RoleBinding>(v, kBindingTable); }

// The result is either the binding or an error message as a plain string, rather than a
// json::Error.
std::expected<RoleBinding, std::string> role_binding_from_json(std::string_view text) {
    return json::read_text<RoleBinding>(text, read_role_binding);
}

}  // namespace kestrova
