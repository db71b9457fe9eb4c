#include "commands/dispatcher.h"
#include "commands/system_commands.h"

namespace kestrova {

// The console's commands, grouped as the page sees them. A command whose body
// is not built yet is simply absent, and the shell answers "Command {} not found".
std::vector<CommandSpec> command_table() {
    std::vector<CommandSpec> t;
    // Queue, printers and tablets.
    t.push_back({"get_snapshot", RunMode::InPlace, true,
                 [](CommandContext& c) { return resolve_with_snapshot(current_snapshot_json(*c.state)); }});
    t.push_back({"open_local_network_settings", RunMode::InPlace, false,
                 [](CommandContext&) { return open_local_network_settings(); }});
    return t;
}

}  // namespace kestrova
