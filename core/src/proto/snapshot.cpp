/*
 * Builds the JSON for the app snapshot and its nested status records. Each record has a constant
 * field table and a one-line writer over fields::write_record, and the tables nest those writers,
 * so the snapshot reaches addresses, discovery, devices, overflow block, drive, live status, today
 * counts and lane metrics. The snapshot object is written in three steps: the head members, a
 * `jobs` array filled by a callback, then the tail members. This lets the jobs come either from
 * the job records or from ready-made JSON texts. Only LiveConfig is given a reader here.
 */
#include "proto/snapshot.h"

#include "proto/fields.h"

namespace kestrova {

using json::Writer;

namespace {

using fields::Enum;
using fields::field;
using fields::Record;
using fields::Records;

// `kind` is written by its name from kLinkKindNames, the same list PairedDevice uses for `link`.
constexpr auto kLinkAddressTable =
    fields::table("struct LinkAddress", field("ip", &LinkAddress::ip), field<Enum<kLinkKindNames>>("kind", &LinkAddress::kind),
                  field("adapter", &LinkAddress::adapter));

// mdns and udp share one list of state names, and each has its own detail string beside it.
constexpr auto kDiscoveryTable = fields::table(
    "struct DiscoveryStatus", field<Enum<kDiscoveryStateNames>>("mdns", &DiscoveryStatus::mdns),
    field("mdnsDetail", &DiscoveryStatus::mdns_detail), field<Enum<kDiscoveryStateNames>>("udp", &DiscoveryStatus::udp),
    field("udpDetail", &DiscoveryStatus::udp_detail),
    field("localNetworkBlocked", &DiscoveryStatus::local_network_blocked));

// `addresses` becomes an array of LinkAddress objects, and `discovery` becomes one nested
// DiscoveryStatus object.
constexpr auto kServerTable = fields::table(
    "struct ServerStatus", field("assistantId", &ServerStatus::assistant_id),
    field("protocolVersion", &ServerStatus::protocol_version), field("serving", &ServerStatus::serving),
    field("port", &ServerStatus::port), field<Records<write_link_address>>("addresses", &ServerStatus::addresses),
    field<Record<write_discovery_status>>("discovery", &ServerStatus::discovery));

constexpr auto kPairedDeviceTable = fields::table(
    "struct PairedDevice", field("deviceId", &PairedDevice::device_id), field("name", &PairedDevice::name),
    field("lastIp", &PairedDevice::last_ip), field<Enum<kLinkKindNames>>("link", &PairedDevice::link),
    field("online", &PairedDevice::online), field("lastSeenMs", &PairedDevice::last_seen_ms));

// The print-report page writes its own `today` with this same table through write_today_counts.
constexpr auto kTodayTable = fields::table(
    "struct TodayCounts", field("day", &TodayCounts::day), field("completed", &TodayCounts::completed),
    field("spooled", &TodayCounts::spooled), field("failed", &TodayCounts::failed),
    field("canceled", &TodayCounts::canceled), field("unknown", &TodayCounts::unknown),
    field("pending", &TodayCounts::pending), field("stored", &TodayCounts::stored),
    field("mainCompleted", &TodayCounts::main_completed), field("secondCompleted", &TodayCounts::second_completed));

// `role` goes out by name from kRoleNames ("main" or "second").
constexpr auto kLaneTable =
    fields::table("struct LaneMetrics", field<Enum<kRoleNames>>("role", &LaneMetrics::role),
                  field("sheetMs", &LaneMetrics::sheet_ms), field("samples", &LaneMetrics::samples));

constexpr auto kDriveTable = fields::table(
    "struct DriveStatus", field("root", &DriveStatus::root), field("ready", &DriveStatus::ready),
    field("copied", &DriveStatus::copied), field("failed", &DriveStatus::failed), field("detail", &DriveStatus::detail));

// `code` is written by name, and the four sheet sizes are tagged Measurement, as in Geometry.
constexpr auto kOverflowBlockTable = fields::table(
    "struct OverflowBlock", field<Enum<kOverflowBlockCodeNames>>("code", &OverflowBlock::code),
    field<fields::Measurement>("mainSheetWMm", &OverflowBlock::main_sheet_w_mm),
    field<fields::Measurement>("mainSheetHMm", &OverflowBlock::main_sheet_h_mm),
    field<fields::Measurement>("secondSheetWMm", &OverflowBlock::second_sheet_w_mm),
    field<fields::Measurement>("secondSheetHMm", &OverflowBlock::second_sheet_h_mm));

// Every key may be missing: a stored look written by an older version keeps
// the defaults for what it does not name.
constexpr auto kLiveConfigTable = fields::table(
    "struct LiveConfig", field("title", &LiveConfig::title).defaulted(),
    field("subtitle", &LiveConfig::subtitle).defaulted(),
    field<Enum<kLiveQrSourceNames>>("qrSource", &LiveConfig::qr_source).defaulted(),
    field("customUrl", &LiveConfig::custom_url).defaulted(), field("caption", &LiveConfig::caption).defaulted(),
    field<Enum<kLiveThemeNames>>("theme", &LiveConfig::theme).defaulted(),
    field<Enum<kLiveDensityNames>>("density", &LiveConfig::density).defaulted(),
    field("spotlight", &LiveConfig::spotlight).defaulted(),
    field("backgroundRev", &LiveConfig::background_rev).defaulted());

// `config` is the one nested record here given a reader as well as a writer, namely
// read_live_config.
constexpr auto kLiveStatusTable = fields::table(
    "struct LiveStatus", field("eventId", &LiveStatus::event_id), field("eventName", &LiveStatus::event_name),
    field<Record<write_live_config, read_live_config>>("config", &LiveStatus::config),
    field("qrUrl", &LiveStatus::qr_url));

// The snapshot's members before and after `jobs`, which are written apart
// (from the jobs themselves or from their cached texts).
constexpr auto kSnapshotHeadTable = fields::table(
    "struct AppSnapshot", field<Record<write_server_status>>("server", &AppSnapshot::server),
    field<Records<write_role_binding>>("roles", &AppSnapshot::roles),
    field<Records<write_paired_device>>("devices", &AppSnapshot::devices));

// Order here is the order after `jobs` in the output: the overflow flags and block first, then the
// rest down to `lanes`, which is last.
constexpr auto kSnapshotTailTable = fields::table(
    "struct AppSnapshot", field("overflow", &AppSnapshot::overflow),
    field("overflowPossible", &AppSnapshot::overflow_possible),
    field("overflowBlocked", &AppSnapshot::overflow_blocked),
    field<Record<write_overflow_block>>("overflowBlock", &AppSnapshot::overflow_block),
    field("autoPrint", &AppSnapshot::auto_print),
    field("configRev", &AppSnapshot::config_rev), field("mock", &AppSnapshot::mock),
    field("platform", &AppSnapshot::platform), field("warnings", &AppSnapshot::warnings),
    field("photoRoot", &AppSnapshot::photo_root), field("untidyPhotos", &AppSnapshot::untidy_photos),
    field<Record<write_drive_status>>("drive", &AppSnapshot::drive), field("galleryRev", &AppSnapshot::gallery_rev),
    field<Record<write_live_status>>("live", &AppSnapshot::live),
    field<Record<write_today_counts>>("today", &AppSnapshot::today),
    field<Records<write_lane_metrics>>("lanes", &AppSnapshot::lanes));

}  // namespace

void write_link_address(Writer& w, const LinkAddress& a) { fields::write_record(w, a, kLinkAddressTable); }
void write_discovery_status(Writer& w, const DiscoveryStatus& d) { fields::write_record(w, d, kDiscoveryTable); }
void write_server_status(Writer& w, const ServerStatus& s) { fields::write_record(w, s, kServerTable); }
void write_paired_device(Writer& w, const PairedDevice& d) { fields::write_record(w, d, kPairedDeviceTable); }
void write_today_counts(Writer& w, const TodayCounts& t) { fields::write_record(w, t, kTodayTable); }
void write_lane_metrics(Writer& w, const LaneMetrics& l) { fields::write_record(w, l, kLaneTable); }
void write_drive_status(Writer& w, const DriveStatus& d) { fields::write_record(w, d, kDriveTable); }
void write_overflow_block(Writer& w, const OverflowBlock& b) { fields::write_record(w, b, kOverflowBlockTable); }
void write_live_config(Writer& w, const LiveConfig& c) { fields::write_record(w, c, kLiveConfigTable); }
void write_live_status(Writer& w, const LiveStatus& s) { fields::write_record(w, s, kLiveStatusTable); }

// Present keys still go through their field types, so, for example, a `theme` outside
// kLiveThemeNames fails the read.
json::Result<LiveConfig> read_live_config(const json::Value& v) {
    return fields::read_record<LiveConfig>(v, kLiveConfigTable);
}

// Uses the Writer's default form, unlike the geometry and binding helpers, which take the form as
// an argument.
void write_live_config_json(const LiveConfig& c, std::string& out) {
    Writer w(out);
    write_live_config(w, c);
}

namespace {

// The snapshot with its jobs written by `write_jobs` into the open array.
template <class WriteJobs>
void write_snapshot_with(const AppSnapshot& s, std::string& out, std::size_t job_bytes, WriteJobs&& write_jobs) {
    // One allocation up front: a busy queue writes several hundred kilobytes,
    // and growing the buffer step by step costs more than writing it.
    out.reserve(out.size() + 2048 + job_bytes + s.roles.size() * 1536 + s.devices.size() * 160);
    // The Writer appends, so anything already in `out` stays in front of the snapshot object.
    Writer w(out);
    w.begin_object();
    fields::write_members(w, s, kSnapshotHeadTable);
    // `write_jobs` must write only array elements, one per job, and no brackets, since this call
    // both opens `jobs` and starts its array.
    w.key("jobs").begin_array();
    write_jobs(w);
    w.end_array();
    // The tail members go into the same object after the closed jobs array, and then the object is
    // closed.
    fields::write_members(w, s, kSnapshotTailTable);
    w.end_object();
}

}  // namespace

void write_snapshot_json(const AppSnapshot& s, std::string& out) {
    // Estimates 1536 bytes per job for the reserve. For example, 10 jobs, 2 roles and 1 device
    // reserve 2048 + 15360 + 3072 + 160 = 20640 bytes beyond the current size of `out`.
    write_snapshot_with(s, out, s.jobs.size() * 1536, [&](Writer& w) {
        for (const auto& j : s.jobs) write_console_job(w, j);
    });
}

void write_snapshot_json(const AppSnapshot& s, std::span<const std::string_view> job_texts, std::string& out) {
    // Starting from the number of texts leaves one byte per job beyond the texts themselves. For
    // example, texts of 100 and 200 bytes give 302.
    std::size_t job_bytes = job_texts.size();
    for (auto t : job_texts) job_bytes += t.size();
    write_snapshot_with(s, out, job_bytes, [&](Writer& w) {
        // Each text is inserted as it stands, so each must already be one complete JSON value for
        // the jobs array.
        for (auto t : job_texts) w.raw(t);
    });
}

}  // namespace kestrova
