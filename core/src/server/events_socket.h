#pragma once
// GET /v1/events: the websocket a paired tablet keeps open.
//
// Every 5 s (the first time 5 s after the upgrade) the session sends one
// "status" text frame: the configuration revision, every unfinished job of
// every device, every role binding and the readiness. Nothing in it depends
// on the device, so every session sends the same bytes, shared and never
// copied: the message is kept in `tablet_status` of the state and written
// again only when what it shows has changed, at most once a second
// (`events::kRecheck`): a tick less than a second after the message was last
// found current sends it as it is, without reading the state. A message is
// written on one thread of its own (the tick waits for it), so what writing
// it takes stays in that thread's pool of the allocator for the next one;
// the jobs' text is put in key order one job at a time, never parsed whole;
// once the last socket has sent a text that was replaced, the memory freed
// is given back to the system (base/memory_give_back.h). A session
// still sending its previous message has no tick pending: the steps of its
// grid that pass meanwhile are skipped, never queued. Frames from the tablet
// (any kind, pings included) keep it present; a tablet silent for more than
// 16 s is dropped at the next tick. The server never pings.
//
// One live session per device: a newer session takes over the device's entry
// in `event_sessions`, and the older one ends at its next tick or frame. A
// handshake that fails before its socket opens gives the entry back only to
// an earlier session that opened and still lives. A revoked device (gone from
// the paired devices) is cut off at the next tick; so is every session opened
// with a token replaced since (the tablet paired again), whose frames no
// longer keep the device present. Ending a session that
// still owns the entry shows the device offline at once. A message over
// `http::kWebSocketMessageLimit` closes the socket with 1009 and ends the
// session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "proto/job.h"
#include "proto/role.h"
#include "http/http.h"

namespace kestrova {

struct AppState;
struct MemoryState;
struct TabletJobsText;

namespace events {
inline constexpr std::chrono::seconds kPeriod{5};
inline constexpr std::chrono::seconds kIdleLimit{16};
inline constexpr std::chrono::seconds kSendLimit{5};
// How long a status message found current is sent by every tick without
// reading the state again.
inline constexpr std::chrono::seconds kRecheck{1};
}  // namespace events

// The route handler: the websocket checks (plain-text refusals), then the
// device token (ApiError), then the upgrade with the session started on it.
http::UpgradeAnswer events_upgrade(AppState& state, const http::Request& request);

// The tablet paired again and its new token is stored: every session opened
// or being opened with a token that is no longer the device's loses the
// device's entry and ends at its next tick or frame, and a handshake still
// under way never takes the entry. Sessions of the device's current token
// are left alone, so a pairing whose token was itself replaced meanwhile (two
// pairings of one tablet overlapping) ends nothing of the newer one. The
// device's token is read and the sessions marked under one hold of the
// database lock, so no token is stored in between. Without the device's row
// (revoked) or with the database failing, every session of the device ends.
// Takes the database and the state lock: the caller holds neither.
void supersede_device_sessions(AppState& state, const std::string& device_id);

// Refreshes the device's presence when `session_id` is still its live
// session and the device is still paired; false otherwise (and with a
// poisoned state lock).
bool touch_device_presence(AppState& state, const std::string& device_id, const std::string& session_id,
                           const std::string& peer_ip);

// The one message sent on the socket, copied from the state.
struct EventsMessage {
    std::uint64_t config_rev = 0;
    std::uint64_t jobs_revision = 0;     // the queue's revision the jobs show
    std::vector<Job> jobs;               // unfinished, in the state's order
    // The jobs' array as sent, when the cache held it: `jobs` is then empty.
    std::shared_ptr<const std::string> jobs_text;
    std::vector<RoleBinding> printers;   // every binding, in the state's order
    std::string readiness;
    std::optional<std::string> readiness_note;
};

// Copies the message from the state; the caller holds the state lock. With a
// cache that holds the text of the queue's current revision, the jobs are
// taken as that text instead of being copied.
EventsMessage take_events_message(const MemoryState& mem, Guarded<TabletJobsText>* cache = nullptr);
// Compact JSON, keys in ascending byte order in every object. The jobs' text,
// when written here, is filed in the cache for the next ticks.
std::string write_events_message(const EventsMessage& message, Guarded<TabletJobsText>* cache = nullptr);
// The same message as three pieces: the members before the jobs, the jobs'
// array (the cache's own text when it held it) and the members after them.
http::SharedText write_events_pieces(const EventsMessage& message, Guarded<TabletJobsText>* cache = nullptr);

// The status message for a tick, shared with every other session's tick (see
// above); none when the state lock is poisoned.
std::optional<http::SharedText> shared_events_message(AppState& state);

// A JSON text with the members of every object put in ascending byte order
// of their keys (arrays keep their order); the text unchanged when it does
// not parse.
std::string sort_json_keys(std::string_view json_text);

}  // namespace kestrova
