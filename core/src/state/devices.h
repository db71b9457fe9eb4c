#pragma once
// The paired tablets as the rest of the program changes them: the stored
// row first, the in-memory list second.

#include <expected>
#include <string>

namespace kestrova {

struct AppState;

// Takes a tablet's right to send prints away: its token stops working at its
// next request, and its events connection ends at the next tick. The
// database is written before the tablet leaves memory, so a failed write
// never leaves a tablet that can still send while the console shows it
// gone. An unknown id is no error.
std::expected<void, std::string> revoke_device(AppState& state, const std::string& device_id);

}  // namespace kestrova
