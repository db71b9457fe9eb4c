#pragma once
// The console's commands on gallery photos that are not yet a module's own.

#include <expected>
#include <string>

namespace kestrova {

struct AppState;

// Removes a stored photo and its previews; every job naming the file keeps
// its row with an empty path.
std::expected<void, std::string> delete_gallery_file(AppState& state, const std::string& job_id);

}  // namespace kestrova
