#include "commands/table_parts.h"

namespace kestrova {

void add_system_commands(std::vector<CommandSpec>& t) {
    // The operating system's page that grants local-network access. Linux has
    // no such page: the command answers its failure text and starts nothing.
    t.push_back({"open_local_network_settings", RunMode::InPlace, false, [](CommandContext&) {
                     return CommandReply::failure(
                         "Pengaturan Sistem tidak dapat dibuka: Linux tidak punya halaman izin Jaringan Lokal; "
                         "tablet dapat menemukan komputer ini tanpa izin tambahan");
                 }});
}

}  // namespace kestrova
