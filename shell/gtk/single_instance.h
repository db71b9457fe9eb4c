#pragma once
#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::gtk {

// The per-user data folder of an application identifier: GLib's user data
// folder ($XDG_DATA_HOME, else ~/.local/share) joined with the identifier.
std::expected<std::filesystem::path, std::string> user_data_dir(std::string_view identifier);

// The running instance's socket in its data folder: a connection to it is a
// request to bring the console window to the front.
std::filesystem::path show_socket_path(const std::filesystem::path& data_dir);

// Asks the instance running on this data folder to show its window and waits
// for its answer. False when it did not take the request: nothing listens
// there, or it stopped listening before it came to the request (its loop
// ended: it is stopping). A loop that does not answer within a few seconds
// counts as having taken it.
bool ask_running_instance_to_show(const std::filesystem::path& data_dir);

// Listens on the data folder's socket and calls `show` on the GLib main loop
// for each request; a request is answered as taken only when `show` answers
// that a window came forward. The caller must hold the single-instance lock:
// an older socket file is replaced. Answers the GLib source to remove once
// the loop ends (the socket closes with it, and requests not yet taken are
// refused), or why it cannot listen, which costs nothing but the bringing to
// the front.
std::expected<unsigned, std::string> listen_for_show_requests(const std::filesystem::path& data_dir,
                                                              std::function<bool()> show);

// Brings a window to the front and gives it the focus, also when it was
// minimised and no user event of this process asked for it.
void present_window(GtkWindow* window);

}  // namespace kestrova::gtk
