#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace kestrova::gtk {

// The product shell: GTK 3 windows showing the console page in WebKitGTK,
// served from the embedded page files under the kestrova:// scheme.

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
// How long after its setup a program started again after its process ended
// loads its console's page: the tablets are served again first.
inline constexpr unsigned kConsoleAfterRestartPauseMs = 1000;

// The file in the data folder that keeps the console's language ("id" or
// "en") between runs.
inline constexpr const char* kConsoleLanguageFile = "console-language";

// How the program starts its shell; the shell's own tests take the defaults.
struct ShellOptions {
    // Once the setup hook has succeeded (and so holds the data folder's
    // single-instance lock), the shell listens on the data folder's socket
    // and brings the window "main" to the front for a second start.
    bool single_instance = false;
    // The console's language, as its page last told it, is kept in the data
    // folder and is the shell's from the next start on: its notices and
    // dialogs speak it before the page has said a word.
    bool remember_language = false;
    // When earlier processes of this program ended by a signal, within the
    // last minute: each counts as an end of the console's page, whose
    // process ending at launch is what takes the program down (WebKit's fatal
    // error). The console then loads its page kConsoleAfterRestartPauseMs
    // after the setup and says, once it has loaded, that it was reloaded, or,
    // past kPageEndsReloaded ends, is given up at once.
    std::vector<std::chrono::steady_clock::time_point> console_ends;
};

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const AppContext& ctx, ShellOptions options);
// `single_instance`: ShellOptions::single_instance.
// The clock on which a window counts its page's ends within a minute (past
// a few it gives the page up): the steady clock, unless a test sets one
// of its own (a slow machine's reloads must still fall within one minute);
// an empty one puts the steady clock back.
using PageEndClock = std::function<std::chrono::steady_clock::time_point()>;
void set_page_end_clock(PageEndClock clock);

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const AppContext& ctx, bool single_instance = false);

}  // namespace kestrova::gtk
