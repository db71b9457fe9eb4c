#include "open_dialogs.h"

#include <map>
#include <utility>
#include <vector>

namespace kestrova::gtk {

namespace {

struct Open {
    std::function<void()> cancel;
    std::string page;
};

struct OpenDialogs {
    std::map<std::uint64_t, Open> open;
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
    for (auto& [id, dialog] : open) dialog.cancel();
}

void close_dialogs_of_page(std::string_view page) {
    auto& d = dialogs();
    std::vector<std::function<void()>> cancels;
    for (auto it = d.open.begin(); it != d.open.end();) {
        if (it->second.page == page) {
            cancels.push_back(std::move(it->second.cancel));
            it = d.open.erase(it);
        } else {
            ++it;
        }
    }
    // Closing one may run its answer, which may open or close others.
    for (auto& cancel : cancels) cancel();
}

bool dialogs_refused() { return dialogs().refused; }

std::uint64_t dialog_opened(std::function<void()> cancel, std::string page) {
    auto& d = dialogs();
    const std::uint64_t id = d.next++;
    d.open.emplace(id, Open{std::move(cancel), std::move(page)});
    return id;
}

void dialog_closed(std::uint64_t id) { dialogs().open.erase(id); }

}  // namespace kestrova::gtk
