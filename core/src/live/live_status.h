#pragma once
// The status of the open live screen (`LiveStatus` in the in-memory state)
// and the live-settings operations that keep it current.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "proto/snapshot.h"

namespace kestrova {

struct AppState;

// Builds the status of an event (its stored look and the link of its QR
// code) and puts it in place of the present one.
std::expected<void, std::string> set_live_status(AppState& state, const std::optional<std::string>& event_id,
                                                 const std::string& event_name);

// Rebuilds the status when the live screen shows this event; otherwise does
// nothing. A close or a switch of the screen that happens while the look is
// being read wins: the rebuilt status is then dropped. `before_write` runs
// after the reads, just before the status is replaced (a seam for tests).
std::expected<void, std::string> refresh_live_status(AppState& state, const std::optional<std::string>& event_id,
                                                     const std::function<void()>& before_write = {});

// Closes the live screen's status. False (and nothing done) when the state
// lock is poisoned.
bool clear_live_status(AppState& state);

// The link the QR code of a look opens: the event's share link for "drive",
// the custom link for "custom", nothing for "off".
std::expected<std::string, std::string> live_qr_url(AppState& state, const std::optional<std::string>& event_id,
                                                    const LiveConfig& config);

// The command bodies of the live settings.
std::expected<LiveConfig, std::string> get_live_config(AppState& state, const std::optional<std::string>& event_id);
// Stores the look as saved from the console (trimmed, cut and checked; the
// stored background revision kept), then refreshes the screen.
std::expected<LiveConfig, std::string> save_live_config(AppState& state, const std::optional<std::string>& event_id,
                                                        const LiveConfig& from_page);

}  // namespace kestrova
