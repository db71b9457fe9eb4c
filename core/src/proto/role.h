#pragma once
// Printer roles and the binding of a print queue to a role.
//
// A `RoleBinding` records which queue serves a role, how its driver measures
// the sheet (`Geometry`), whether the queue can be used (`RoleHealth`) and
// what the system reports as keeping it from printing (`PrinterAttention`).
// Its JSON form has 15 keys in a fixed order; `attention` is left out when
// there is none. The archived print settings (`settings`) travel only in the
// `settings` column of the `roles` row, never in the JSON.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace kestrova {

// ---- Role ---------------------------------------------------------------

enum class Role : std::uint8_t { Main, Second };

inline constexpr std::string_view kRoleNames[] = {"main", "second"};

std::string_view to_text(Role r);
// "main" or "second" exactly, else "unknown variant `x`, expected one of `main`, `second`".
std::expected<Role, std::string> parse_role(std::string_view text);
json::Result<Role> read_role(const json::Value& v);
// The role's JSON text: the word in double quotes ("\"main\""), as kept in the
// `role` column of `roles`.
std::string serialize_role(Role r);
// Writes the member `role` with the role's text.
void write_role_entry(json::Writer& w, Role r);
// The operator's name of a role: "Printer utama" / "Printer kedua".
std::string_view role_label(Role r);

// ---- Geometry -----------------------------------------------------------

// A sheet as the printer driver measures it.
struct Geometry {
    double sheet_w_mm = 0;
    double sheet_h_mm = 0;
    double printable_w_mm = 0;
    double printable_h_mm = 0;
    double margin_x_mm = 0;
    double margin_y_mm = 0;
    std::int32_t dpi_x = 0;
    std::int32_t dpi_y = 0;
    bool borderless = false;
    bool operator==(const Geometry&) const = default;
};

void write_geometry(json::Writer& w, const Geometry& g);
void write_geometry_json(const Geometry& g, std::string& out, json::JsonForm form);
// All nine members required, `null` refused for each.
json::Result<Geometry> read_geometry(const json::Value& v);

// ---- RoleHealth ---------------------------------------------------------

struct RoleHealth {
    enum class Kind : std::uint8_t { Ok, Missing, DevmodeStale, Offline, NeedsReview };
    Kind kind = Kind::Ok;
    std::string detail;  // only for DevmodeStale, Offline and NeedsReview

    static RoleHealth ok() { return {Kind::Ok, {}}; }
    static RoleHealth missing() { return {Kind::Missing, {}}; }
    static RoleHealth devmode_stale(std::string d) { return {Kind::DevmodeStale, std::move(d)}; }
    static RoleHealth offline(std::string d) { return {Kind::Offline, std::move(d)}; }
    static RoleHealth needs_review(std::string d) { return {Kind::NeedsReview, std::move(d)}; }
    bool has_detail() const { return kind == Kind::DevmodeStale || kind == Kind::Offline || kind == Kind::NeedsReview; }
    bool operator==(const RoleHealth&) const = default;
};

inline constexpr std::string_view kRoleHealthKindNames[] = {"ok", "missing", "devmodeStale", "offline", "needsReview"};
std::string_view to_text(RoleHealth::Kind k);

// `{"kind":"ok"}`, `{"kind":"offline","detail":"..."}`.
void write_role_health(json::Writer& w, const RoleHealth& h);
// `kind` and `detail` in either order; other members skipped.
json::Result<RoleHealth> read_role_health(const json::Value& v);
// Writes the member `kind` with the given text.
void write_kind_entry(json::Writer& w, std::string_view kind);

// None when the role may print; else why not. Only `missing` and
// `devmodeStale` stop a role: an offline printer or one that needs review
// still gets its jobs, and its own queue deals with them.
std::optional<std::string> health_block_reason(const RoleHealth& h);

// ---- PrinterAttention ---------------------------------------------------

// Where routing sends new sheets while a printer's queue holds stopped jobs
// (the queue itself still prints).
enum class StoppedJobRoute {
    // Every new sheet may still go to its queue, and CUPS prints it past them.
    Here,
    // The second printer while it takes no automatic sheets (sharing off or
    // blocked): only sheets sent to it by name go to its queue.
    PinnedOnly,
    // The queue is shared and one of the stopped jobs is a sheet of ours, which
    // keeps the printer busy: automatic sheets go to the other printer until
    // it is restarted or cancelled; sheets sent to it by name still go here.
    Elsewhere,
};

inline constexpr std::string_view kStoppedJobRouteNames[] = {"here", "pinnedOnly", "elsewhere"};

// The stopped jobs an attention of code "jobStopped" names, so the console can
// word its text: where new sheets go meanwhile, the jobs' numbers, oldest
// first, and those of them that hold the printer.
struct StoppedJobs {
    StoppedJobRoute route = StoppedJobRoute::Here;
    std::vector<std::uint32_t> jobs;
    std::vector<std::uint32_t> holding;
    bool operator==(const StoppedJobs&) const = default;
};

// What the system reports as keeping a bound printer from printing. The
// backend produces the codes "offline", "paused" and "attention"; any text
// reads. `stopped` goes only to the console (never in the stored row).
struct PrinterAttention {
    std::string code;
    std::string message;
    std::optional<StoppedJobs> stopped;
    bool operator==(const PrinterAttention&) const = default;
};

void write_printer_attention(json::Writer& w, const PrinterAttention& a);
json::Result<PrinterAttention> read_printer_attention(const json::Value& v);

// ---- RoleBinding --------------------------------------------------------

struct RoleBinding {
    Role role = Role::Main;
    std::string device_name;   // the queue's own name
    std::string display_name;  // the name the system shows for the queue
    std::string port;          // the printer's device address
    std::string driver;
    std::string driver_version;
    std::uint64_t settings_bytes = 0;  // size of `settings`
    std::int32_t scale_percent = 100;
    std::int32_t copies_in_driver = 1;
    std::string paper_label;
    Geometry geometry;
    RoleHealth health;
    std::int64_t updated_at_ms = 0;
    std::optional<double> driver_borderless_scale;
    std::optional<PrinterAttention> attention;

    // The archived print settings (opaque bytes); never part of the JSON.
    std::string settings;

    bool operator==(const RoleBinding&) const = default;
};

// The binding of `role` in a list of bindings (the first, should a list ever
// hold two), or null when the role is not bound.
const RoleBinding* find_binding(const std::vector<RoleBinding>& bindings, Role role);
RoleBinding* find_binding(std::vector<RoleBinding>& bindings, Role role);

// Appends the binding's JSON object (15 keys, `attention` left out when none).
void write_role_binding(json::Writer& w, const RoleBinding& b);
// The binding as tablets read it (`GET /v1/status`, the events socket): the
// console's stopped-jobs record stays out of the attention.
void write_tablet_role_binding(json::Writer& w, const RoleBinding& b);
// The `json` column of a `roles` row is written with JsonForm::Stored; the
// console's role list with JsonForm::Output.
void write_role_binding_json(const RoleBinding& b, std::string& out, json::JsonForm form);

// The 13 members up to `updatedAtMs` required; `driverBorderlessScale` and
// `attention` may be absent or `null`. `settings` stays empty: the caller
// fills it from the row.
json::Result<RoleBinding> read_role_binding(const json::Value& v);
std::expected<RoleBinding, std::string> role_binding_from_json(std::string_view text);

}  // namespace kestrova
