#pragma once
// What the core needs of a desktop shell. The product implements it with GTK
// and WebKitGTK; the test host with a loopback web server. The core never
// includes either.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Hooks the core gives the shell before its event loop runs.
struct ShellHooks {
    // Called on the main thread once the loop is ready and the window "main"
    // exists. An error ends the process with that text on standard error.
    std::function<std::expected<void, std::string>()> setup;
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
