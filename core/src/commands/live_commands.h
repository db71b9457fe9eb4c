#pragma once
#include <vector>

#include "commands/dispatcher.h"

namespace kestrova {

// The live screen's commands: its look per event, the background picture,
// the window and the displays.
void add_live_commands(std::vector<CommandSpec>& table);

}  // namespace kestrova
