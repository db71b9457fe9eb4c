#pragma once
// The printer work that takes long and runs on the blocking pool: the
// calibration sheet and the refresh of all printer and network state.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "proto/role.h"
#include "pipeline/readiness.h"
#include "proto/answers.h"

namespace kestrova {

struct AppState;

// The four checks before a booth starts: addresses, queues, the bound
// printers' drivers, the paired tablets. Only the driver step can fail the command.
std::expected<std::vector<RefreshStep>, std::string> refresh_all_blocking(AppState& state);

// Prints the 100 mm bar on a role's printer. Answers how it went: sent (the
// queue, the ticket and the confirmation text), or why not with the text the
// operator reads (a print backend failure as "CODE: message"); only a
// poisoned state lock is an error.
std::expected<CalibrationAnswer, std::string> print_calibration_blocking(AppState& state, Role role);

}  // namespace kestrova
