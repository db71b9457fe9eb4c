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
#include <vector>

#include "base/files.h"

namespace kestrova::gtk {

namespace {

// The running instance's answer to a request it took: its window came forward.
constexpr char kShown = '1';
constexpr int kShowAnswerSeconds = 5;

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
    // backlog until its main loop takes it. A loop that has ended never
    // will: its socket closes then and the request is cut off unanswered.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
    timeval wait{};
    wait.tv_sec = kShowAnswerSeconds;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char answer = 0;
    ssize_t n;
    do n = ::read(fd.get(), &answer, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return answer == kShown;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // a busy loop, not an ended one
}

std::expected<unsigned, std::string> listen_for_show_requests(const std::filesystem::path& data_dir,
                                                              std::function<bool()> show) {
    auto path = show_socket_path(data_dir);
    auto addr = socket_address(path);
    if (!addr) return std::unexpected("path too long for a socket: " + path.native());
    kestrova::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os_error(errno));
    ::unlink(path.c_str());  // left by an instance that ended without removing it
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd.get(), 8) != 0)
        return std::unexpected(os_error(errno));
    ::chmod(path.c_str(), 0600);  // only this user may ask
    struct Listening {
        kestrova::UniqueFd fd;  // closed with the source
        std::function<bool()> show;
    };
    const int watched = fd.get();
    auto* listening = new Listening{std::move(fd), std::move(show)};
    return g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, watched, G_IO_IN,
        [](gint fd, GIOCondition, gpointer p) -> gboolean {
            std::vector<kestrova::UniqueFd> asked;
            while (kestrova::UniqueFd c{::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)}) asked.push_back(std::move(c));
            // Each connection is a request: answered, then closed. Without
            // a window to bring forward (the stop has begun) none is
            // answered, and the start asks again.
            if (!asked.empty() && static_cast<Listening*>(p)->show())
                for (auto& c : asked) (void)!::send(c.get(), &kShown, 1, MSG_NOSIGNAL);
            return G_SOURCE_CONTINUE;
        },
        listening, [](gpointer p) { delete static_cast<Listening*>(p); });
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
