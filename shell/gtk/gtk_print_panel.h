#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "print/print_backend.h"
#include "shell/shell.h"

namespace kestrova::gtk {

// The dialog's title and the label of its confirming button in one of the
// console's languages. The button says it saves: choosing a role's printer
// saves the choice, it prints nothing.
struct PrintDialogWords {
    const char* title;
    const char* confirm;
};
inline constexpr PrintDialogWords kPrintDialogIndonesian{"Pilih printer", "_Simpan"};
inline constexpr PrintDialogWords kPrintDialogEnglish{"Choose a printer", "_Save"};

// The words for the console's language as its page names it ("en", "id"):
// Indonesian unless it is English.
PrintDialogWords print_dialog_words(std::string_view console_language);

// The product's print dialog (GtkPrintUnixDialog), run modally on the main
// thread; the calling thread waits until the operator closes it, or a stop
// closes it as cancelled, as does the end of the process of the page of the
// window `page`, which asked for it. `console_language` is asked each time
// the dialog opens: the operator may have switched it meanwhile.
std::shared_ptr<PrintPanel> make_gtk_print_panel(Shell& shell, std::function<std::string()> console_language,
                                                 std::string page);

}  // namespace kestrova::gtk
