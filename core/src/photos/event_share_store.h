#pragma once
// The `event_share` table: the only place its SQL is written.
//
// One row per event key (the event id, or the empty text for photos without
// an event) holds the event's two sharing settings: whether its photos are
// copied into the Drive folder (`enabled`, off until the operator turns it
// on) and its share link. A row is created by the first write of either and
// is never deleted; an event without a row shares nothing.
//
// The functions on a `Database&` run on a connection whose lock the caller
// holds; the ones on `AppState&` take the database lock for their one
// statement themselves (callers must not hold it, nor the state lock).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace kestrova {

struct AppState;

struct EventShare {
    bool enabled = false;   // the event's photos are copied to the Drive folder
    std::string share_url;  // the event's share link; empty when none
};

// The key of an event's rows: its id, or the empty text without one.
std::string event_share_key(const std::optional<std::string>& event_id);

// The share state of an event; the empty record when it has no row.
std::expected<EventShare, std::string> read_event_share(Database& db, std::string_view key);

// Sets the Drive copy flag, creating the row when needed (its link stays).
std::expected<void, std::string> write_event_drive(Database& db, std::string_view key, bool enabled,
                                                   std::int64_t now_ms);

// Sets the share link (the empty text clears it), creating the row when
// needed; a new row starts with the Drive copy off, an existing one keeps its flag.
std::expected<void, std::string> write_event_share_url(Database& db, std::string_view key, std::string_view url,
                                                       std::int64_t now_ms);

// An event whose photos are copied to the Drive folder, with its folder name
// under the photo root as recorded in `event_dirs` (read as stored: callers
// check that it is one plain folder name before they join it to a path).
struct SharedEventDir {
    std::string event_key;
    std::string dir;
};

// Every event with the Drive copy on that has a folder, in no set order.
std::expected<std::vector<SharedEventDir>, std::string> shared_event_dirs(Database& db);

// The same under the database lock of the shared state.
std::expected<EventShare, std::string> load_event_share(AppState& state, const std::optional<std::string>& event_id);
std::expected<void, std::string> save_event_drive(AppState& state, const std::optional<std::string>& event_id,
                                                  bool enabled);
std::expected<void, std::string> save_event_share_url(AppState& state, const std::optional<std::string>& event_id,
                                                      std::string_view url);
std::expected<std::vector<SharedEventDir>, std::string> load_shared_event_dirs(AppState& state);

}  // namespace kestrova
