#pragma once
// Keeping the bound printers current: the readiness refresh (every 15 s, and
// on the console's refresh) re-reads each bound queue and stores what changed;
// the attention pass (every 2 s) keeps in memory what the print system
// reports as keeping each printer from printing, and the queue's own state
// (paused, refusing jobs, going again, removed) in the binding's health, so
// that routing and the console follow the print system within 2 s. A print
// system that does not answer (frozen or not running) is every binding's
// attention, never a missing printer; it clears at the first pass CUPS
// answers, and a binding found missing whose queue CUPS lists again is
// re-read in that pass.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "proto/answers.h"

namespace kestrova {

struct AppState;

std::string_view to_text(StepOutcome o);

struct RefreshResult {
    std::vector<std::string> lines;  // one per binding, "<role label>: <what was found>"
    StepOutcome outcome = StepOutcome::Ok;
    bool spooler_silent = false;  // the print system did not answer
};

// "<role label>: " and kSpoolerNoAnswerMessage, a binding's line while the print system does not answer.
std::string spooler_silent_line(Role role);

// Re-reads every binding; once the print system did not answer for one, the
// others are not asked in the same refresh and read as not answered.
std::expected<RefreshResult, std::string> refresh_role_bindings(AppState& state);

// One attention pass over the bound printers.
void attention_pass(AppState& state);

// Forever: the refresh at once and then every 15 s; the attention pass at
// once and then every 2 s.
void readiness_thread(std::shared_ptr<AppState> state);
void attention_thread(std::shared_ptr<AppState> state);

}  // namespace kestrova
