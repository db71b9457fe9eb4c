#pragma once
// The paired tablets as the rest of the program changes them: the stored
// row first, the in-memory list second.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/device.h"

namespace kestrova {

struct AppState;
struct MemoryState;

// Marks a paired tablet seen now from `ip` (and on `link`, when given) in
// memory; false when it is not paired. The caller holds the state lock.
bool mark_device_seen(MemoryState& mem, std::string_view device_id, std::string_view ip,
                      std::optional<LinkKind> link);

// A tablet's upload: marks it seen on wifi in memory, then stores where and
// when it was seen. A poisoned lock or a failed write only skips that side.
void record_device_presence(AppState& state, const std::string& device_id, const std::string& ip);

// Takes a tablet's right to send prints away: its token stops working at its
// next request, and its events connection ends at the next tick. The
// database is written before the tablet leaves memory, so a failed write
// never leaves a tablet that can still send while the console shows it
// gone. An unknown id is no error.
std::expected<void, std::string> revoke_device(AppState& state, const std::string& device_id);

}  // namespace kestrova
