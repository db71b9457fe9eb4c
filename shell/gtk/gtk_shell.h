#pragma once
#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace kestrova::gtk {

// The product shell: GTK 3 windows showing the console page in WebKitGTK,
// served from the embedded page files under the kestrova:// scheme.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const AppContext& ctx);

}  // namespace kestrova::gtk
