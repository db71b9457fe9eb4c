#include "single_instance.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.h"

namespace kestrova::gtk {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The socket address of a path; none when the path is too long for one.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_dir(std::string_view identifier) {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return std::unexpected(std::string("folder data pengguna tidak diketahui"));
    return std::filesystem::path(base) / identifier;
}

std::filesystem::path show_socket_path(const std::filesystem::path& data_dir) { return data_dir / "assistant.sock"; }

bool ask_running_instance_to_show(const std::filesystem::path& data_dir) {
    auto addr = socket_address(show_socket_path(data_dir));
    if (!addr) return false;
    kestrova::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // The connection is the request: it waits in the running instance's
    // backlog until its main loop takes it, even once this process has ended.
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
}

std::expected<void, std::string> listen_for_show_requests(const std::filesystem::path& data_dir,
                                                          std::function<void()> show) {
    auto path = show_socket_path(data_dir);
    auto addr = socket_address(path);
    if (!addr) return std::unexpected("path too long for a socket: " + path.native());
    kestrova::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os_error(errno));
    ::unlink(path.c_str());  // left by an instance that ended without removing it
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd.get(), 8) != 0)
        return std::unexpected(os_error(errno));
    ::chmod(path.c_str(), 0600);  // only this user may ask
    auto* handler = new std::function<void()>(std::move(show));
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd.release(), G_IO_IN,  // watched for the life of the process
        [](gint fd, GIOCondition, gpointer p) -> gboolean {
            bool asked = false;
            // Each connection is a request and is closed once counted.
            while (kestrova::UniqueFd(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC))) asked = true;
            if (asked) (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_CONTINUE;
        },
        handler, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
}

void present_window(GtkWindow* window) {
    // Without a timestamp the window manager may refuse the focus to a
    // request that came from no user event: the X server's time stands in.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) {
        gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk));
    } else {
        gtk_window_present(window);
    }
}

}  // namespace kestrova::gtk
