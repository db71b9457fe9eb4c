#pragma once
// The table `event_live`: one stored look per event, as JSON. All of its SQL
// is here. The event key is the event's id, or the empty text for photos
// without an event.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "proto/snapshot.h"

namespace kestrova {

struct AppState;

std::string live_event_key(const std::optional<std::string>& event_id);

// The event's look: the default look without a row, or when the stored text
// cannot be read. Fails only with "database lock poisoned" or the database's text.
std::expected<LiveConfig, std::string> load_live_config(AppState& state, const std::optional<std::string>& event_id);

// Writes the look as the event's row (inserted, or its JSON and time replaced).
std::expected<void, std::string> store_live_config(AppState& state, const std::optional<std::string>& event_id,
                                                   const LiveConfig& config);

// Reads the event's look, lets `change` alter it and stores the result, all
// within one hold of the database lock, so two changes of one event (a saved
// look and a new background picture) never undo each other. `change` runs
// with the database lock held: it must only compute. Answers the stored look.
std::expected<LiveConfig, std::string> update_live_config(AppState& state, const std::optional<std::string>& event_id,
                                                          const std::function<void(LiveConfig&)>& change);

}  // namespace kestrova
