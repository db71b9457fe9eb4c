#include "proto/snapshot.h"

namespace kestrova {

using json::Writer;

void write_link_address(Writer& w, const LinkAddress& a) {
    w.begin_object();
    w.member("ip", a.ip);
    w.member("kind", to_text(a.kind));
    w.member("adapter", a.adapter);
    w.end_object();
}

void write_discovery_status(Writer& w, const DiscoveryStatus& d) {
    w.begin_object();
    w.member("mdns", to_text(d.mdns));
    w.member("mdnsDetail", d.mdns_detail);
    w.member("udp", to_text(d.udp));
    w.member("udpDetail", d.udp_detail);
    w.member("localNetworkBlocked", d.local_network_blocked);
    w.end_object();
}

void write_server_status(Writer& w, const ServerStatus& s) {
    w.begin_object();
    w.member("assistantId", s.assistant_id);
    w.member("protocolVersion", static_cast<std::uint32_t>(s.protocol_version));
    w.member("serving", s.serving);
    w.member("port", static_cast<std::uint32_t>(s.port));
    w.key("addresses").begin_array();
    for (const auto& a : s.addresses) write_link_address(w, a);
    w.end_array();
    w.key("discovery");
    write_discovery_status(w, s.discovery);
    w.end_object();
}

void write_paired_device(Writer& w, const PairedDevice& d) {
    w.begin_object();
    w.member("deviceId", d.device_id);
    w.member("name", d.name);
    w.member("lastIp", d.last_ip);
    w.member("link", to_text(d.link));
    w.member("online", d.online);
    w.member("lastSeenMs", d.last_seen_ms);
    w.end_object();
}

void write_today_counts(Writer& w, const TodayCounts& t) {
    w.begin_object();
    w.member("day", t.day);
    w.member("completed", t.completed);
    w.member("spooled", t.spooled);
    w.member("failed", t.failed);
    w.member("canceled", t.canceled);
    w.member("unknown", t.unknown);
    w.member("pending", t.pending);
    w.member("stored", t.stored);
    w.member("mainCompleted", t.main_completed);
    w.member("secondCompleted", t.second_completed);
    w.end_object();
}

void write_lane_metrics(Writer& w, const LaneMetrics& l) {
    w.begin_object();
    write_role_entry(w, l.role);
    w.member("sheetMs", l.sheet_ms);
    w.member("samples", l.samples);
    w.end_object();
}

void write_drive_status(Writer& w, const DriveStatus& d) {
    w.begin_object();
    w.member("root", d.root);
    w.member("ready", d.ready);
    w.member("copied", d.copied);
    w.member("failed", d.failed);
    w.member("detail", d.detail);
    w.end_object();
}

void write_live_config(Writer& w, const LiveConfig& c) {
    w.begin_object();
    w.member("title", c.title);
    w.member("subtitle", c.subtitle);
    w.member("qrSource", to_text(c.qr_source));
    w.member("customUrl", c.custom_url);
    w.member("caption", c.caption);
    w.member("theme", to_text(c.theme));
    w.member("density", to_text(c.density));
    w.member("spotlight", c.spotlight);
    w.member("backgroundRev", c.background_rev);
    w.end_object();
}

void write_live_config_json(const LiveConfig& c, std::string& out) {
    Writer w(out);
    write_live_config(w, c);
}

void write_live_status(Writer& w, const LiveStatus& s) {
    w.begin_object();
    w.member("eventId", s.event_id);
    w.member("eventName", s.event_name);
    w.key("config");
    write_live_config(w, s.config);
    w.member("qrUrl", s.qr_url);
    w.end_object();
}

namespace {

// The snapshot with its jobs written by `write_jobs` into the open array.
template <class WriteJobs>
void write_snapshot_with(const AppSnapshot& s, std::string& out, std::size_t job_bytes, WriteJobs&& write_jobs) {
    // One allocation up front: a busy queue writes several hundred kilobytes,
    // and growing the buffer step by step costs more than writing it.
    out.reserve(out.size() + 2048 + job_bytes + s.roles.size() * 1536 + s.devices.size() * 160);
    Writer w(out);
    w.begin_object();
    w.key("server");
    write_server_status(w, s.server);
    w.key("roles").begin_array();
    for (const auto& r : s.roles) write_role_binding(w, r);
    w.end_array();
    w.key("devices").begin_array();
    for (const auto& d : s.devices) write_paired_device(w, d);
    w.end_array();
    w.key("jobs").begin_array();
    write_jobs(w);
    w.end_array();
    w.member("overflow", s.overflow);
    w.member("overflowPossible", s.overflow_possible);
    w.member("overflowBlocked", s.overflow_blocked);
    w.member("autoPrint", s.auto_print);
    w.member("configRev", s.config_rev);
    w.member("mock", s.mock);
    w.member("platform", s.platform);
    w.key("warnings").begin_array();
    for (const auto& text : s.warnings) w.value(text);
    w.end_array();
    w.member("photoRoot", s.photo_root);
    w.member("untidyPhotos", s.untidy_photos);
    w.key("drive");
    write_drive_status(w, s.drive);
    w.member("galleryRev", s.gallery_rev);
    w.key("live");
    if (s.live)
        write_live_status(w, *s.live);
    else
        w.null();
    w.key("today");
    write_today_counts(w, s.today);
    w.key("lanes").begin_array();
    for (const auto& l : s.lanes) write_lane_metrics(w, l);
    w.end_array();
    w.end_object();
}

}  // namespace

void write_snapshot_json(const AppSnapshot& s, std::string& out) {
    write_snapshot_with(s, out, s.jobs.size() * 1536, [&](Writer& w) {
        for (const auto& j : s.jobs) write_job(w, j);
    });
}

void write_snapshot_json(const AppSnapshot& s, std::span<const std::string_view> job_texts, std::string& out) {
    std::size_t job_bytes = job_texts.size();
    for (auto t : job_texts) job_bytes += t.size();
    write_snapshot_with(s, out, job_bytes, [&](Writer& w) {
        for (auto t : job_texts) w.raw(t);
    });
}

}  // namespace kestrova
