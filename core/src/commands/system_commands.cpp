#include "commands/system_commands.h"

namespace kestrova {

CommandReply open_local_network_settings() {
    return CommandReply::failure(
        "Pengaturan Sistem tidak dapat dibuka: Linux tidak punya halaman izin Jaringan Lokal; "
        "tablet dapat menemukan komputer ini tanpa izin tambahan");
}

}  // namespace kestrova
