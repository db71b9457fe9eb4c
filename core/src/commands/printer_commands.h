#pragma once
// The printer commands that take long and run on the blocking pool: the
// calibration sheet and the refresh of all printer and network state.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "proto/role.h"
#include "pipeline/readiness.h"

namespace kestrova {

struct AppState;

struct RefreshStep {
    std::string id;
    std::string label;
    StepOutcome outcome = StepOutcome::Ok;
    std::string detail;
    std::uint64_t took_ms = 0;
};

// The four checks before a booth starts: addresses, queues, the bound
// printers' drivers, the paired tablets. Only the driver step can fail the command.
std::expected<std::vector<RefreshStep>, std::string> refresh_all_blocking(AppState& state);
std::string write_refresh_steps_json(const std::vector<RefreshStep>& steps);

// Prints the 100 mm bar on a role's printer; answers the confirmation text.
std::expected<std::string, std::string> print_calibration_blocking(AppState& state, Role role);

}  // namespace kestrova
