#include "open_dialogs.h"

#include <map>
#include <utility>

namespace kestrova::gtk {

namespace {

struct OpenDialogs {
    std::map<std::uint64_t, std::function<void()>> open;
    std::uint64_t next = 1;
    bool refused = false;
};

OpenDialogs& dialogs() {
    static OpenDialogs* d = new OpenDialogs();  // never destroyed: used until the process ends
    return *d;
}

}  // namespace

void allow_dialogs() { dialogs().refused = false; }

void close_dialogs_for_stop() {
    auto& d = dialogs();
    d.refused = true;
    // A dialog's closing may run its own answer, which takes it off the list:
    // the list is taken first.
    auto open = std::exchange(d.open, {});
    for (auto& [id, cancel] : open) cancel();
}

bool dialogs_refused() { return dialogs().refused; }

std::uint64_t dialog_opened(std::function<void()> cancel) {
    auto& d = dialogs();
    const std::uint64_t id = d.next++;
    d.open.emplace(id, std::move(cancel));
    return id;
}

void dialog_closed(std::uint64_t id) { dialogs().open.erase(id); }

}  // namespace kestrova::gtk
