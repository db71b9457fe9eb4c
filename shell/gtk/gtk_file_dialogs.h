#pragma once
#include <memory>
#include <string>

#include "shell/file_dialogs.h"
#include "shell/shell.h"

namespace kestrova::gtk {

// The core's save and open dialogs (GtkFileChooserNative), run modally on the
// main thread; the calling thread waits until the operator has chosen. The
// console's commands ask for them: each belongs to the page of the window
// `page`, and closes as cancelled when that page's process ends.
std::shared_ptr<FileDialogs> make_gtk_file_dialogs(Shell& shell, std::string page);

}  // namespace kestrova::gtk
