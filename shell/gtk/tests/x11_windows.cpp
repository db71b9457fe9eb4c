// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <string_view>
#include <vector>

// Whether the process `pid` shows a window titled `title`, as the window
// manager lists the windows of the display.
bool shows_window(pid_t pid, const char* title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    // A window property's items of 32 bits.
    auto property = [&](Window w, const char* name, Atom type) {
        std::vector<unsigned long> out;
        Atom got_type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 4096, False, type, &got_type, &format,
                               &n, &after, &data) == Success &&
            data && format == 32)
            out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
        if (data) XFree(data);
        return out;
    };
    bool found = false;
    for (unsigned long w : property(DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto owner = property(w, "_NET_WM_PID", XA_CARDINAL);
        char* name = nullptr;
        if (!owner.empty() && owner[0] == static_cast<unsigned long>(pid) && XFetchName(display, w, &name) && name)
            found = found || std::string_view(name) == title;
        if (name) XFree(name);
    }
    XCloseDisplay(display);
    return found;
}
