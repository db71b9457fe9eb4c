#pragma once
// The program's guardian. WebKit ends the process that hosts it (a fatal
// GLib error, SIGTRAP) when a page's process dies before it has told its
// process id, and nothing in that process can catch it. So the program's
// first process only watches: the assistant (core, tablet API, window) runs
// in a child, and a child that ends by a signal while no stop was asked is
// started again at once, with a line on standard error naming the signal.
// Its start-up recovery settles the work the ended one left.
//
// The first process links WebKit, whose JavaScript engine starts a thread of
// its own as the library loads, before main. A signal mask covers only the
// thread that sets it, so a signal the guardian waited for under its mask
// could be taken by that thread instead, under its default action: a child's
// end lost, a Ctrl-C ending the guardian itself. So the guardian's signals
// have handlers, which hold for every thread of the process, and it waits on
// the assistant's process itself (its pidfd), never on a signal alone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace kestrova::gtk {

// What the guardian hands each assistant it starts.
struct AssistantStart {
    // When the earlier assistants of this program that had their console
    // ended by a signal, within the last minute: the console counts each as
    // an end of its page.
    std::vector<std::chrono::steady_clock::time_point> console_ends;
    // The console was given up, in an earlier assistant or at this start:
    // this one runs without it (no web view, no page process), and says so
    // in its window.
    bool console_given_up = false;
    // The descriptor through which the guardian holds the data folder's
    // single-instance lock (-1 when it could not take it): the lock stays
    // held between an end and the next start, so a second start neither
    // takes it nor is refused, and the assistant's state takes it over.
    int lock_fd = -1;
    // Where the assistant tells the guardian that it gave its console up
    // (say_console_given_up): its ends from then on are of the core.
    int console_report_fd = -1;

    // Tells the guardian that this assistant gave its console up.
    // Async-signal-safe; nothing when there is no guardian.
    void say_console_given_up() const;
};

// Ends of an assistant that had its console within a minute, each started
// again with the console loaded anew; past this many the next assistants run
// without console, for the rest of the program's life (its window says to
// restart the program). The shell gives its console up after as many ends
// of its page (kPageEndsReloaded).
inline constexpr int kConsoleEndsPerMinute = 3;

// Assistants that may end by a signal within a minute, each started again;
// the next one ends the program when it ran without console (a crash of the
// core itself). The ends of an assistant with its console never end the
// program: they give the console up first.
inline constexpr int kRestartsPerMinute = 5;

// From here on SIGTERM, SIGINT and SIGHUP end the program with status 0 in
// every thread of the process, until run_guarded takes them over. The
// program's first act: nothing is held yet that a stop would have to let go.
void take_stop_signals();

// Runs `assistant` in a child process (its own process group: the terminal's
// Ctrl-C reaches it once, passed on by the guardian) and answers the status
// the program ends with. SIGTERM, SIGINT and SIGHUP are passed on to the
// assistant, which stops as it would on its own. An assistant that exits ends
// the program with its status. One that ends by a signal is started again,
// unless the signal was a stop signal, a stop was asked, its own stop had
// begun (the lock file's mark), or it ran without console and is the
// (kRestartsPerMinute + 1)th end within a minute: the program then ends with
// 128 + the signal (0 when it was a stop signal passed on to it, which ended
// it before it handled signals). A stop asked while none runs ends the
// program with 0. The assistant stops (as on SIGTERM) when the guardian
// ends without stopping it, killed. The data folder is made and its lock
// taken first; an empty `data_dir` takes none.
int run_guarded(const std::filesystem::path& data_dir, const std::function<int(const AssistantStart&)>& assistant);

}  // namespace kestrova::gtk
