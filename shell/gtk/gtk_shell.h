#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guardian.h"
#include "shell/shell.h"

namespace kestrova::gtk {

// The product shell: GTK 3 windows showing the console page in WebKitGTK,
// served from the embedded page files under the kestrova:// scheme.

// What the console window says when its page's process ended and the page was
// loaded again, and when it kept ending and is given up (no page is shown or
// started any more, in any window): in the console's languages. The live wall
// is only loaded again, without a word.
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

// A page whose process ends more often than this within a minute is given up;
// the guardian counts the program's ends with the console's page alike.
inline constexpr int kPageEndsReloaded = kConsoleEndsPerMinute;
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
    // When earlier processes of this program ended by a signal with their
    // console, within the last minute: each counts as an end of the
    // console's page, whose process ending at launch is what takes the
    // program down (WebKit's fatal error). The console then loads its page
    // kConsoleAfterRestartPauseMs after the setup and says, once it has
    // loaded, that it was reloaded, or, past kPageEndsReloaded ends, is given
    // up at once.
    std::vector<std::chrono::steady_clock::time_point> console_ends;
    // The console was given up before this start: the shell makes no web
    // view and no web context (nothing that would start a page process), and
    // the console's window says it is given up.
    bool console_given_up = false;
    // Told on the main thread when the console is given up in this process,
    // once the views and their processes are gone (the guardian counts this
    // process's ends as the core's from then on).
    std::function<void()> on_console_given_up;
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
