#pragma once
// The dialogs of ours that are open, so that a stop can close them.
//
// A dialog run modally (gtk_dialog_run, gtk_native_dialog_run) runs a loop of
// its own inside the main loop: the main loop cannot end, and so the stop
// cannot begin, until that dialog closes. The stop therefore closes every
// open dialog as cancelled before it ends the main loop, and answers any
// dialog asked for afterwards as cancelled without showing it.
//
// A dialog may belong to a window's page (its own boxes, and the core's file
// and print dialogs the console's commands ask for): when that page's
// process ends, its dialogs are closed as cancelled too, so that none stays
// over the page loaded in its place and acts on a choice made there.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::gtk {

// As a run of the main loop begins: dialogs may open.
void allow_dialogs();

// The stop: closes each open dialog as cancelled (each one's `cancel`), and
// refuses dialogs until allow_dialogs().
void close_dialogs_for_stop();

// True once the stop has begun: a dialog is not shown, and answers cancelled.
bool dialogs_refused();

// Closes as cancelled each open dialog that belongs to the page of the
// window `page` (its label).
void close_dialogs_of_page(std::string_view page);

// An open dialog, from its showing until it closes; `cancel` closes it as if
// the operator had cancelled it. `page`: the label of the window whose page
// it belongs to, or empty.
std::uint64_t dialog_opened(std::function<void()> cancel, std::string page = {});
void dialog_closed(std::uint64_t id);

// dialog_opened and dialog_closed for a dialog run within one scope.
class OpenDialog {
public:
    explicit OpenDialog(std::function<void()> cancel, std::string page = {})
        : id_(dialog_opened(std::move(cancel), std::move(page))) {}
    ~OpenDialog() { dialog_closed(id_); }
    OpenDialog(const OpenDialog&) = delete;
    OpenDialog& operator=(const OpenDialog&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace kestrova::gtk
