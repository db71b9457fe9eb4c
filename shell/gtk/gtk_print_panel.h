#pragma once
#include <memory>

#include "print/print_backend.h"
#include "shell/shell.h"

namespace kestrova::gtk {

// The label of the dialog's confirming button: choosing a printer saves the
// choice, it prints nothing.
inline constexpr const char* kPrintDialogConfirmLabel = "_Simpan";

// The product's print dialog (GtkPrintUnixDialog), run modally on the main
// thread; the calling thread waits until the operator closes it.
std::shared_ptr<PrintPanel> make_gtk_print_panel(Shell& shell);

}  // namespace kestrova::gtk
