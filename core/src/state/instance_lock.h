#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/files.h"

namespace kestrova {

// The single-instance lock's file in the data folder, and the text a start
// ends with while another instance holds it.
inline constexpr const char* kInstanceLockFile = "assistant.lock";
inline constexpr const char* kAlreadyRunning = "Kestrova Assistant sudah berjalan. Buka jendela yang sudah ada.";
// What a start says while the instance holding the lock is stopping: its
// window is gone, and it may wait a while yet for the print system.
inline constexpr const char* kWaitingForStop =
    "Kestrova Assistant sebelumnya masih dalam proses berhenti. Menunggu sampai selesai, lalu membuka jendela.";

// The lock file holds this line while its holder stops, and nothing while the
// holder runs: a start can tell a window it may bring to the front from a
// stop it must wait for. The holder clears it once it has the lock.
inline constexpr std::string_view kStoppingMark = "stopping\n";

enum class InstanceState {
    None,      // nobody holds the lock: a start goes on
    Running,   // the holder runs: a start brings its window to the front
    Stopping,  // the holder's window is gone and it ends soon
};

// Opens the data folder's lock file (close-on-exec) and takes the lock: the
// descriptor that holds it, or none when the file cannot be opened or another
// process holds the lock. The program's guardian holds it so across the
// restarts of the assistant; the assistant's state takes over the copy it
// inherits (open_app_state).
UniqueFd hold_instance_lock(const std::filesystem::path& data_dir);

// Whether the holder's stop has begun, read through a descriptor of the lock
// file (the stop's mark is in it).
bool instance_marked_stopping(int lock_fd);

// What holds the data folder's lock. Only asks: the lock is released again at
// once, and a folder or lock file that does not exist yet means no instance
// runs.
InstanceState instance_state(const std::filesystem::path& data_dir);

// The holder's side, on the descriptor that holds the lock: it runs (the mark
// of an earlier stop is cleared) or it has begun to stop.
void mark_instance_running(int lock_fd);
void mark_instance_stopping(int lock_fd);

// A start's wait: while the holder stops, waits for it to end, calling
// `on_wait` once when the wait begins. Answers what it found last: None (the
// start goes on) or Running (another start got there first, or the holder
// was still starting up).
InstanceState wait_while_instance_stops(const std::filesystem::path& data_dir, const std::function<void()>& on_wait,
                                        std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// A start's whole question while another instance may hold the data folder:
// waits while the holder stops, and asks a running holder to bring its window
// forward (`ask_to_show`: true once it took the request). True when the start
// ends there, false when the folder is free and the start goes on. A holder
// that reads as running but does not take the request is starting up (not
// listening yet) or has just begun to stop (its loop has ended, its stop is
// not marked yet): it is asked again until it takes it, marks its stop or
// ends; after `give_up` of that the start ends as if it had taken it.
bool running_instance_took_the_start(const std::filesystem::path& data_dir, const std::function<void()>& on_wait,
                                     const std::function<bool()>& ask_to_show,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(100),
                                     std::chrono::milliseconds give_up = std::chrono::seconds(10));

}  // namespace kestrova
