#pragma once
// Hand-overs the last run left unfinished.
//
// A job stored as `spooling` at start was being handed to CUPS when the
// program stopped or crashed. Its row names the CUPS job from the moment
// CUPS made it (before any byte of the document went out), so what CUPS
// says of that job settles the sheet, once CUPS answers:
//   - CUPS has the document, or the job ended with it → `spoolerAccepted`,
//     followed by the result watcher like any accepted sheet (printed →
//     completed; held → told; ...);
//   - CUPS holds the job without a document and none is coming (a job still
//     receiving one is given kIncomingGrace from the first answer) → the
//     photo waits to be handed over again: the row is written first, naming
//     the cancel as ours, then the empty job cancelled;
//   - CUPS cancelled the job: by the assistant when the row names it as
//     withdrawn (a crash between that cancel and the row) → handed over
//     again; else by the operator → `canceled` (`unknownAfterSend` with
//     kCanceledMayHavePrintedMessage for a sheet told it may have printed),
//     whatever CUPS's document count says;
//   - no number recorded: nothing went out under a number, and a job of that
//     title CUPS made meanwhile is empty → handed over again (the leftovers'
//     sweep ends such a job);
//   - CUPS does not know the job, or its number now names a job of another
//     title (CUPS forgot ours in a crash of its own) → `unknownAfterSend`
//     with kInterruptedHandoverNote: nothing tells whether it printed.
// While CUPS does not answer the job stays `spooling`, with a note saying
// what it waits for: no tablet sees a final state that later changes.

#include <string>

#include "proto/role.h"

namespace kestrova {

struct AppState;

// The route note of a job left in the hand-over while CUPS does not answer.
std::string interrupted_handover_note(Role role);

// One pass over the interrupted hand-overs of `role` (run by its result watcher).
void settle_interrupted_handovers(AppState& state, Role role);

}  // namespace kestrova
