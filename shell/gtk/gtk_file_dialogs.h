#pragma once
#include <memory>

#include "shell/file_dialogs.h"
#include "shell/shell.h"

namespace kestrova::gtk {

// The core's save and open dialogs (GtkFileChooserNative), run modally on the
// main thread; the calling thread waits until the operator has chosen.
std::shared_ptr<FileDialogs> make_gtk_file_dialogs(Shell& shell);

}  // namespace kestrova::gtk
