#pragma once
// What the core needs of a desktop shell. The product implements it with GTK
// and WebKitGTK; the test host with a loopback web server. The core never
// includes either.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/print_backend.h"
#include "shell/app_context.h"
#include "shell/file_dialogs.h"
#include "shell/opener.h"

namespace kestrova {

// The answer to one command call: a JSON value, or an error text.
struct CommandReply {
    bool ok = true;
    std::string json;   // the value when ok
    std::string error;  // the text otherwise

    static CommandReply value(std::string json) { return {true, std::move(json), {}}; }
    static CommandReply failure(std::string text) { return {false, {}, std::move(text)}; }
};

// One command call from a page. `reply` must be called exactly once, from any thread.
struct CommandCall {
    std::string name;
    std::string args_json;       // one JSON object (ignored when bytes_payload)
    bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
    std::string window_label;
    std::function<void(CommandReply)> reply;
};

// The dispatcher: answers (or hands to a task) and returns true, or returns
// false for a name it does not know, and the shell answers "Command {} not found".
using CommandHandler = std::function<bool(CommandCall&)>;

// One display of the desktop, in physical pixels and the desktop's coordinates.
struct DisplayInfo {
    std::optional<std::string> name;  // as the desktop names it, when it does
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const DisplayInfo&) const = default;
};

// Hooks the core gives the shell before its event loop runs.
struct ShellHooks {
    // Called on the main thread once the loop is ready and the window "main"
    // exists. An error ends the process with that text on standard error.
    std::function<std::expected<void, std::string>()> setup;
    // Called on the main thread as the loop ends, before any window closes:
    // from here on a second start reads the assistant as stopping.
    std::function<void()> on_loop_end;
    // The last event before the process ends.
    std::function<void()> on_exit;
    CommandHandler commands;
};

class Shell {
public:
    virtual ~Shell() = default;

    // The per-user application data folder derived from the identifier.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;

    // Runs the event loop on the calling (main) thread until the application quits.
    virtual int run(ShellHooks hooks) = 0;

    // Sends a named event with a JSON payload to the pages of every window. Any thread.
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;

    // Runs work on the main thread and waits for it; runs it at once when
    // called on the main thread.
    virtual void run_on_main(std::function<void()> work) = 0;

    virtual bool has_window(std::string_view label) = 0;
    // Asks a window to close; no-op when it does not exist.
    virtual void close_window(std::string_view label) = 0;
    // Registers a handler for the destruction of a window.
    virtual void on_window_destroyed(std::string_view label, std::function<void()> handler) = 0;

    // ---- windows and displays of the live screen ----
    // Callable from any thread except the main thread's own waits: each
    // request is carried out on the main thread and its answer awaited. A
    // window is named by its label; an unknown label answers an error.
    // The defaults answer that this shell has no such windows.

    // Builds a web-view window showing the app's page `cfg.page`; hidden
    // unless `cfg.visible`. Fails when the label is taken.
    virtual std::expected<void, std::string> build_window(const WindowConfig& cfg);
    // Closes and destroys the window; its destruction handlers have run when
    // this answers.
    virtual std::expected<void, std::string> destroy_window(std::string_view label);
    // All displays, in a stable order, as seen from the window's screen.
    virtual std::expected<std::vector<DisplayInfo>, std::string> displays(std::string_view label);
    // The display that holds the window, none when the shell cannot tell.
    virtual std::expected<std::optional<DisplayInfo>, std::string> current_display(std::string_view label);
    virtual std::expected<bool, std::string> is_fullscreen(std::string_view label);
    // Covers the display the window is on, or leaves full screen.
    virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool on);
    // Moves the window's top-left corner to a point in physical pixels.
    virtual std::expected<void, std::string> set_position(std::string_view label, std::int32_t x, std::int32_t y);
    virtual std::expected<void, std::string> show_window(std::string_view label);
    // Brings the window to the front with the keyboard focus.
    virtual std::expected<void, std::string> focus_window(std::string_view label);

    // The desktop's print dialog, used to bind a printer to a role; none when
    // this shell has no way to ask the operator.
    virtual std::shared_ptr<PrintPanel> print_panel() { return nullptr; }

    // The desktop's file manager, for showing photo folders and files; none
    // when this shell has no desktop to show them on.
    virtual std::shared_ptr<Opener> opener() { return nullptr; }

    // The desktop's save and open dialogs for the core's commands; none when
    // this shell has no way to ask the operator.
    virtual std::shared_ptr<FileDialogs> file_dialogs() { return nullptr; }
};

}  // namespace kestrova
