#pragma once
#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace kestrova::gtk {

// The product shell: GTK 3 windows showing the console page in WebKitGTK,
// served from the embedded page files under the kestrova:// scheme.
// With `single_instance`, once the setup hook has succeeded (and so holds the
// data folder's single-instance lock), the shell listens on the data folder's
// socket and brings the window "main" to the front for a second start.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const AppContext& ctx, bool single_instance = false);

}  // namespace kestrova::gtk
