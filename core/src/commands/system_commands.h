#pragma once
#include "shell/shell.h"

namespace kestrova {

// The operating system's page that grants local-network access. Linux has no
// such page: the command answers its failure text and starts nothing.
CommandReply open_local_network_settings();

}  // namespace kestrova
