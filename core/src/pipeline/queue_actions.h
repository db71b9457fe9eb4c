#pragma once
// The operator's actions on the print queue from the console: each takes the
// transition lock first, stores its change (database lock, released), and
// only then applies it in memory (state lock), so the print scheduler never
// sees a change in memory that the store does not hold.

#include <cstdint>
#include <expected>
#include <string>

namespace kestrova {

struct AppState;

// Turns automatic printing on or off (stored as the auto_print setting).
std::expected<void, std::string> set_auto_print(AppState& state, bool enabled);

// Takes every finished job (completed, failed, rejected, unknown, canceled)
// off the queue, all rows in one transaction: a failure hides none, in the
// store or in memory. Only rows not yet hidden are read: hiding a hidden row
// again would change nothing.
std::expected<void, std::string> clear_finished(AppState& state);

// Cancels a job that has not been handed to a printer yet.
std::expected<void, std::string> cancel_job(AppState& state, const std::string& job_id);

// Prints a stored photo again as a new job of 1 to 20 copies, on the same
// file (no copy is made).
std::expected<void, std::string> reprint_job(AppState& state, const std::string& job_id, std::uint32_t copies);

}  // namespace kestrova
