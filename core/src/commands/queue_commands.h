#pragma once
// The console's quick commands on the queue, the printer settings, paired
// tablets and gallery photos. They run in place on the main thread, write the
// database first and memory second, and answer the fresh snapshot (as JSON).

#include <expected>
#include <string>

#include "proto/role.h"

namespace kestrova {

struct AppState;

using SnapshotAnswer = std::expected<std::string, std::string>;

SnapshotAnswer set_overflow(AppState& state, bool enabled);
SnapshotAnswer unbind_role(AppState& state, Role role);
SnapshotAnswer set_auto_print(AppState& state, bool enabled);
SnapshotAnswer clear_finished(AppState& state);

// Cancels a job that has not been handed to a printer yet.
SnapshotAnswer cancel_job(AppState& state, const std::string& job_id);

// Prints a stored photo again as a new job of 1 to 20 copies.
SnapshotAnswer reprint_job(AppState& state, const std::string& job_id, std::uint32_t copies);

// Takes a tablet's right to send prints away: its token stops working at its
// next request, and its events connection ends at the next tick.
SnapshotAnswer revoke_device(AppState& state, const std::string& device_id);

// Removes a stored photo and its previews; every job naming the file keeps
// its row with an empty path.
std::expected<void, std::string> delete_gallery_file(AppState& state, const std::string& job_id);

}  // namespace kestrova
