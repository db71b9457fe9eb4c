#pragma once
// The program's guardian. WebKit ends the process that hosts it (a fatal
// GLib error, SIGTRAP) when a page's process dies before it has told its
// process id, and nothing in that process can catch it. So the program's
// first process only watches: the assistant (core, tablet API, window) runs
// in a child, and a child that ends by a signal while no stop was asked is
// started again at once, with a line on standard error naming the signal.
// Its start-up recovery settles the work the ended one left.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace kestrova::gtk {

// What the guardian hands each assistant it starts.
struct AssistantStart {
    // When the earlier assistants of this program ended by a signal, within
    // the last minute: the console counts each as an end of its page.
    std::vector<std::chrono::steady_clock::time_point> crashes;
    // The descriptor through which the guardian holds the data folder's
    // single-instance lock (-1 when it could not take it): the lock stays
    // held between an end and the next start, so a second start neither
    // takes it nor is refused, and the assistant's state takes it over.
    int lock_fd = -1;
};

// Assistants that may end by a signal within a minute, each started again;
// the next one ends the program. The console is given up after its page's
// process ended more than three times in a minute: the ones after that are
// ends of the core itself.
inline constexpr int kRestartsPerMinute = 5;

// Runs `assistant` in a child process (its own process group: the terminal's
// Ctrl-C reaches it once, passed on by the guardian) and answers the status
// the program ends with. SIGTERM, SIGINT and SIGHUP are passed on to the
// assistant, which stops as it would on its own. An assistant that exits ends
// the program with its status. One that ends by a signal is started again,
// unless the signal was a stop signal, a stop was asked, its own stop had
// begun (the lock file's mark), or it is the (kRestartsPerMinute + 1)th
// within a minute: the program then ends with 128 + the signal (0 when it
// was the very stop signal passed on, which ended it before it handled
// signals). A stop asked while none runs ends the program with 0. The data
// folder is made and its lock taken first; an empty `data_dir` takes none.
int run_guarded(const std::filesystem::path& data_dir, const std::function<int(const AssistantStart&)>& assistant);

}  // namespace kestrova::gtk
