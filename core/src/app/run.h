#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "db/database.h"
#include "state/application.h"
#include "shell/shell.h"

namespace kestrova {

using ShellFactory = std::function<std::expected<std::unique_ptr<Shell>, std::string>(const AppContext&)>;

// Builds the context, the shell and the application, and runs the event loop.
// Answers the process exit status. `held_lock`, when not -1, is the
// descriptor through which the program's guardian holds the data folder's
// single-instance lock for this process: the state takes it over.
int run(const ShellFactory& make_shell, PageFiles pages, int held_lock = -1);

// The start-up hook: resolves the folders, opens and registers the state
// (with the lock already held, when given) and starts the long-running
// threads.
std::expected<void, std::string> setup_app(Application& app, UniqueFd held_lock = {});

// The photo root for a home folder: HOME, else the user database; without
// either, the folder `files` of the data folder.
std::filesystem::path choose_photo_root(const std::filesystem::path& data_dir);

// At exit: closes the current report session, then copies the database log
// into the database file and answers the database lock, still held, so that
// no writer adds to the log before the process ends (none when no state is
// registered or the lock is poisoned). The copy waits for another process's
// readers until `copy_by`, and at most a second when none is given. A
// failure is written to standard error.
std::optional<GuardedDatabase::Lock> on_app_exit(
    Application& app, std::optional<std::chrono::steady_clock::time_point> copy_by = std::nullopt);

// How long a stop waits for the commands already clicked.
inline constexpr std::chrono::milliseconds kStopCommandLimit{1500};
// The stop's whole work after any photo move it waited for, the exit's copy
// of the database log included: the process ends within two seconds of the
// signal.
inline constexpr std::chrono::milliseconds kStopLimit{1700};
// How long a stop waits at most for the photo a tidy is moving (one file,
// which on another volume is copied and synced).
inline constexpr std::chrono::milliseconds kStopMoveLimit{30'000};

// How long a stop waits at most for the sheets being handed over to the print
// system. A print system that does not answer ends a hand-over at its first
// unanswered call, within about 6 s (9 s at most: the probe's limit for the
// call, then a fresh question with its own limits to connect and to answer),
// and a document cut so gives its CUPS job's cancel one answer limit more.
// Only one that goes on answering, slowly, holds a hand-over longer, since
// its calls wait while it answers; the stop waits for that up to this.
inline constexpr std::chrono::milliseconds kStopHandOverLimit{120'000};

struct StopLimits {
    std::chrono::milliseconds move = kStopMoveLimit;
    std::chrono::milliseconds handovers = kStopHandOverLimit;
    std::chrono::milliseconds commands = kStopCommandLimit;
    std::chrono::milliseconds whole = kStopLimit;
};

// The stop (closing the window, Ctrl-C, SIGTERM): asks a running tidy to end
// after the photo it is moving and waits for that move to end (at most
// `limits.move`) and for each sheet being handed over to the print system to
// have its outcome stored (at most `limits.handovers`; no new hand-over
// begins once the stop has); then refuses new ordered commands and runs the ones
// already clicked in their order (for at most `limits.commands`, so a
// command that blocks does not hold the stop), then does on_app_exit within
// `limits.whole` and answers its lock. The clicked commands that did not
// finish in time are answered with the refusal once the database is held, so
// none is left without an answer.
//
// The stop marks the data folder's lock as stopping, so that a start waits
// for this process to end instead of asking its gone window to show.
// `signals`, when given, counts Ctrl-C, SIGTERM and SIGHUP from the stop on:
// during the waits for the move and the hand-overs the first one says what
// the stop still waits for, and the next ends those waits at once (a move
// left is finished by the next start; a sheet left is recorded as not surely
// sent, as after a kill).
std::optional<GuardedDatabase::Lock> stop_app(Application& app, Dispatcher& dispatcher,
                                              const StopLimits& limits = {},
                                              const std::atomic<int>* signals = nullptr);

}  // namespace kestrova
