#pragma once
#include <memory>

#include "shell/opener.h"

namespace kestrova::gtk {

// The desktop's file manager: folders open through "gio open" (started with an
// argument array, never through a shell, and not waited for); a file is
// revealed through the file manager's D-Bus interface on the session bus
// (org.freedesktop.FileManager1.ShowItems), else its folder is opened.
std::shared_ptr<Opener> make_gio_opener();

}  // namespace kestrova::gtk
