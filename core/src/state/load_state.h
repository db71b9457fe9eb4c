#pragma once
// Reading the stored roles, paired devices and queued jobs back into memory
// when the application state is opened, and fetching one stored job.
//
// Each loader holds the database lock for its whole run, reads its table in
// full and gives either the complete list or the first failure's text (a
// poisoned lock, a database error, a column of the wrong type, or the JSON
// reader's text with its line and column); one unreadable row fails the whole
// load. The only value repaired instead is a device's `link`, which falls
// back to wifi.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/device.h"
#include "proto/job.h"
#include "proto/role.h"

namespace kestrova {

struct AppState;

// Every `roles` row, in the order the database gives them, each with its
// `settings` bytes; `settings_bytes` is set to their number.
std::expected<std::vector<RoleBinding>, std::string> load_roles(AppState& state);

// Every device not revoked, `online` false.
std::expected<std::vector<PairedDevice>, std::string> load_devices(AppState& state);

// Every job not hidden from the queue, most recently changed first, each with
// its `file_path` from the row.
std::expected<std::vector<Job>, std::string> load_jobs(AppState& state);

// One stored job by id, with its `file_path` set, and that path once more;
// none when there is no such row.
std::expected<std::optional<std::pair<Job, std::string>>, std::string> load_job_row(AppState& state,
                                                                                   std::string_view id);

}  // namespace kestrova
