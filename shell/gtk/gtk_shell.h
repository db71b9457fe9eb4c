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
// What the console window says when its page's process ended and the page was
// loaded again, and when it kept ending and is no longer loaded: in the
// console's languages. The live wall is only loaded again, without a word.
struct PageEndWords {
    const char* reloaded;
    const char* given_up;
};
inline constexpr PageEndWords kPageEndIndonesian{
    "Konsol dimuat ulang karena halamannya berhenti.",
    "Konsol tidak dapat ditampilkan karena halamannya terus berhenti. Pencetakan tetap berjalan. "
    "Mulai ulang Kestrova Assistant."};
inline constexpr PageEndWords kPageEndEnglish{
    "The console was reloaded because its page stopped.",
    "The console cannot be shown because its page keeps stopping. Printing goes on. Restart Kestrova Assistant."};

// A page whose process ends more often than this within a minute is given up.
inline constexpr int kPageEndsReloaded = 3;

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const AppContext& ctx, bool single_instance = false);

}  // namespace kestrova::gtk
