#pragma once
// The status record shown by the console (`AppSnapshot`) and its parts, with
// their JSON writers. Every writer appends compact JSON with the keys in the
// order of the members below; an absent value is written as `null`.
//
// The server status, the addresses and the discovery status are kept up to
// date in the in-memory state by the tablet link; the Drive and live-screen
// status by the photo features; the snapshot copies them as they stand.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "proto/device.h"
#include "proto/job.h"
#include "proto/role.h"

namespace kestrova {

// ---- tablet link ------------------------------------------------------------

// One local network address that a tablet can use.
struct LinkAddress {
    std::string ip;  // IPv4, dotted decimal
    LinkKind kind = LinkKind::Ethernet;
    std::string adapter;  // the interface name
    bool operator==(const LinkAddress&) const = default;
};

enum class DiscoveryState : std::uint8_t { Starting, Published, Retrying, Failed };

inline constexpr std::string_view kDiscoveryStateNames[] = {"starting", "published", "retrying", "failed"};
inline std::string_view to_text(DiscoveryState s) { return kDiscoveryStateNames[static_cast<std::size_t>(s)]; }

// Whether a tablet can find this computer. The mDNS announcer writes the
// mdns fields, the UDP responder the udp fields. Serving and being findable
// fail independently, so they are kept apart from `ServerStatus::serving`.
struct DiscoveryStatus {
    DiscoveryState mdns = DiscoveryState::Starting;
    std::string mdns_detail;  // the system's own words
    DiscoveryState udp = DiscoveryState::Starting;
    std::string udp_detail;
    bool local_network_blocked = false;  // no such permission on Linux: stays false
    bool operator==(const DiscoveryStatus&) const = default;
};

// The tablet API's identity, port and protocol, and whether the HTTP server
// is serving (its only writer is the server loop).
struct ServerStatus {
    std::string assistant_id;
    std::uint16_t protocol_version = 1;
    bool serving = false;
    std::uint16_t port = 47115;
    std::vector<LinkAddress> addresses;  // kept by the mDNS announcer and the refresh command
    DiscoveryStatus discovery;
    bool operator==(const ServerStatus&) const = default;
};

// ---- counts and pace ----------------------------------------------------------

// Sheets (sums of copies) of one local day by report status; completed sheets
// also per role. `day` is empty before the first computation.
struct TodayCounts {
    std::string day;
    std::int64_t completed = 0;
    std::int64_t spooled = 0;
    std::int64_t failed = 0;
    std::int64_t canceled = 0;
    std::int64_t unknown = 0;
    std::int64_t pending = 0;
    std::int64_t stored = 0;
    std::int64_t main_completed = 0;
    std::int64_t second_completed = 0;
    bool operator==(const TodayCounts&) const = default;
};

// One printer's measured pace: the truncated mean of its kept sheet
// durations, none while there is no sample.
struct LaneMetrics {
    Role role = Role::Main;
    std::optional<std::int64_t> sheet_ms;
    std::uint32_t samples = 0;
    bool operator==(const LaneMetrics&) const = default;
};

// ---- photo features -------------------------------------------------------------

// The copy of chosen events into a synced Drive folder.
struct DriveStatus {
    std::string root;  // empty when none is chosen
    bool ready = false;
    std::uint64_t copied = 0;  // files copied since start
    std::uint64_t failed = 0;  // failures of the last pass
    std::string detail;        // the last pass's error, or empty
    bool operator==(const DriveStatus&) const = default;
};

enum class LiveQrSource : std::uint8_t { Drive, Custom, Off };
enum class LiveTheme : std::uint8_t { Ivory, Pearl, Blush, Sage, Midnight };
enum class LiveDensity : std::uint8_t { Airy, Standard, Dense };

inline constexpr std::string_view kLiveQrSourceNames[] = {"drive", "custom", "off"};
inline constexpr std::string_view kLiveThemeNames[] = {"ivory", "pearl", "blush", "sage", "midnight"};
inline constexpr std::string_view kLiveDensityNames[] = {"airy", "standard", "dense"};

inline std::string_view to_text(LiveQrSource s) { return kLiveQrSourceNames[static_cast<std::size_t>(s)]; }
inline std::string_view to_text(LiveTheme t) { return kLiveThemeNames[static_cast<std::size_t>(t)]; }
inline std::string_view to_text(LiveDensity d) { return kLiveDensityNames[static_cast<std::size_t>(d)]; }

// How one event looks on the live screen; the defaults are those of an event
// that has no stored look.
struct LiveConfig {
    std::string title;
    std::string subtitle;
    LiveQrSource qr_source = LiveQrSource::Drive;
    std::string custom_url;
    std::string caption;
    LiveTheme theme = LiveTheme::Ivory;
    LiveDensity density = LiveDensity::Standard;
    bool spotlight = true;
    std::uint64_t background_rev = 0;  // 0: no background picture
    bool operator==(const LiveConfig&) const = default;
};

// The event on the open live screen; in memory only.
struct LiveStatus {
    std::optional<std::string> event_id;  // none: photos without an event
    std::string event_name;
    LiveConfig config;
    std::string qr_url;  // empty: no QR code
    bool operator==(const LiveStatus&) const = default;
};

// ---- sharing --------------------------------------------------------------------

// Why the second printer cannot take jobs from the first, for the console to
// word in its own language: no printer for one role or both, both roles on
// one queue, or sheets that differ.
enum class OverflowBlockCode : std::uint8_t { NoPrinters, NoMain, NoSecond, SamePrinter, PaperDiffers };

inline constexpr std::string_view kOverflowBlockCodeNames[] = {"noPrinters", "noMain", "noSecond", "samePrinter",
                                                               "paperDiffers"};

struct OverflowBlock {
    OverflowBlockCode code = OverflowBlockCode::NoPrinters;
    // Each role's sheet in millimetres; 0 for a role without a printer.
    double main_sheet_w_mm = 0;
    double main_sheet_h_mm = 0;
    double second_sheet_w_mm = 0;
    double second_sheet_h_mm = 0;
    bool operator==(const OverflowBlock&) const = default;
};

// ---- the snapshot ---------------------------------------------------------------

struct AppSnapshot {
    ServerStatus server;
    std::vector<RoleBinding> roles;
    std::vector<PairedDevice> devices;
    std::vector<Job> jobs;  // newest first
    bool overflow = true;
    bool overflow_possible = false;  // exactly when overflow_blocked is none
    std::optional<std::string> overflow_blocked;
    std::optional<OverflowBlock> overflow_block;  // the same reason, as a code and the two sheets
    bool auto_print = true;
    std::uint64_t config_rev = 1;
    bool mock = false;
    std::string platform;
    std::vector<std::string> warnings;
    std::string photo_root;
    std::uint64_t untidy_photos = 0;
    DriveStatus drive;
    std::uint64_t gallery_rev = 0;
    std::optional<LiveStatus> live;
    TodayCounts today;
    std::vector<LaneMetrics> lanes;  // main, then second; empty when the pace could not be read
};

// ---- writers --------------------------------------------------------------------

void write_link_address(json::Writer& w, const LinkAddress& a);
void write_discovery_status(json::Writer& w, const DiscoveryStatus& d);
void write_server_status(json::Writer& w, const ServerStatus& s);
void write_paired_device(json::Writer& w, const PairedDevice& d);
void write_today_counts(json::Writer& w, const TodayCounts& t);
void write_lane_metrics(json::Writer& w, const LaneMetrics& l);
void write_drive_status(json::Writer& w, const DriveStatus& d);
void write_overflow_block(json::Writer& w, const OverflowBlock& b);
void write_live_config(json::Writer& w, const LiveConfig& c);
void write_live_status(json::Writer& w, const LiveStatus& s);

// Reads one JSON object as a look: keys in any order, a missing key keeps its
// default, unknown keys are skipped. Refused: anything but an object, a key
// given twice, a value of the wrong type (null included), an enumeration text
// outside its list, a `backgroundRev` that is negative or not a whole number.
json::Result<LiveConfig> read_live_config(const json::Value& v);

// Appends the look's JSON text: the `json` column of `event_live`, the
// live-settings answers and `config` inside the snapshot all use it.
void write_live_config_json(const LiveConfig& c, std::string& out);

// Appends the snapshot's JSON text. The "snapshot" event and every command
// that answers the snapshot use this one writer, so an answer and the next
// event are equal when nothing changed in between.
void write_snapshot_json(const AppSnapshot& s, std::string& out);
// Each job is written as the console sees it (`write_console_job`: the job's
// record and the name of the tablet that sent it).
// The same text with the jobs given as their JSON texts (each as
// `write_console_job` writes it, newest first) in place of `s.jobs`.
void write_snapshot_json(const AppSnapshot& s, std::span<const std::string_view> job_texts, std::string& out);

}  // namespace kestrova
