#pragma once
// Tidying: photos that jobs name outside the photo root (kept there by older
// versions, or filed while another folder was the root) are moved into their
// event's folder under the root, renamed like a newly filed photo, and every
// job that names one follows it. Files that no job names are never touched.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include "proto/answers.h"

namespace kestrova {

struct AppState;

// One run under the transition lock, so no job changes state meanwhile.
// Each move is recorded before the file moves and the record cleared with
// the rows' new path, so a run stopped at any point is finished or undone
// by the next start or run (finish_interrupted_photo_move, state/recovery.h);
// a run first finishes what an earlier one left. Once the process begins to
// stop (AppState::stopping) the run ends after the photo it is moving and
// answers what it moved so far.
std::expected<TidyReport, std::string> tidy_photos_blocking(AppState& state);

// For tests: the points of one photo's move, and a hook run at each.
enum class TidyStep { Recorded, Moved, RowsPointed };
void set_tidy_step_hook(std::function<void(TidyStep)> hook);

void write_tidy_report_json(const TidyReport& report, std::string& out);

}  // namespace kestrova
