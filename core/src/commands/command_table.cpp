#include "commands/dispatcher.h"
#include "commands/table_parts.h"

namespace kestrova {

// The console's commands, grouped as the page sees them. The shell answers a
// name that is not here with "Command {} not found".
std::vector<CommandSpec> command_table() {
    std::vector<CommandSpec> t;
    add_queue_commands(t);
    add_system_commands(t);
    add_printer_commands(t);
    add_gallery_commands(t);
    add_report_commands(t);
    add_live_commands(t);
    add_sharing_commands(t);
    return t;
}

}  // namespace kestrova
