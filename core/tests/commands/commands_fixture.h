/*
 * Builds a real application behind the real command table. A state is opened in a temporary
 * folder, handed to Application through manage, and only then is a Dispatcher created over
 * command_table(). Calls go in through send or call the way the page sends them: a name, JSON args
 * and the "main" window label. Each answer comes back through a reply callback tied to a promise.
 */
#pragma once
// A real application state in a temporary folder behind the dispatcher and
// the real command table, called the way the page calls it.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/dispatcher.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/application.h"
#include "support/temp_dir.h"

namespace kestrova::testing {

// A Shell whose overrides do nothing or give fixed answers: no window exists, run returns 0, and
// run_on_main runs the work at once on the calling thread.
class NullShell : public Shell {
public:
    std::expected<std::filesystem::path, std::string> app_data_dir() override { return "/nonexistent"; }
    int run(ShellHooks) override { return 0; }
    void emit(std::string_view, std::string_view) override {}
    void run_on_main(std::function<void()> w) override { w(); }
    bool has_window(std::string_view) override { return false; }
    void close_window(std::string_view) override {}
    void on_window_destroyed(std::string_view, std::function<void()>) override {}
};

// Members are built in declaration order, so shell exists before app takes it, and dispatcher is
// destroyed before state, app and shell.
struct Commands {
    TempDir tmp;
    NullShell shell;
    Application app{shell};
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    Commands() {
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
        // If the state cannot be opened, the constructor throws with its error text and the test
        // fails before any call.
        if (!st) throw std::runtime_error(st.error());
        state = std::shared_ptr<AppState>(std::move(*st));
        app.manage(state);
        // Created after manage, so commands that need the state find it.
        dispatcher = std::make_unique<Dispatcher>(app, command_table());
    }

    // Sends a call; its answer arrives in the future.
    std::future<CommandReply> send(const std::string& name, const std::string& args) {
        auto p = std::make_shared<std::promise<CommandReply>>();
        auto f = p->get_future();
        CommandCall c;
        c.name = name;
        c.args_json = args;
        c.window_label = "main";
        // The shared promise outlives send, so the dispatcher may answer from any thread after
        // send has returned.
        c.reply = [p](CommandReply r) { p->set_value(std::move(r)); };
        // handle returns false for a name it does not know and gives no answer, so a failure is
        // filled in here to keep the future from waiting forever.
        if (!dispatcher->handle(c)) p->set_value(CommandReply::failure("unknown command " + name));
        return f;
    }

    CommandReply call(const std::string& name, const std::string& args) {
        auto f = send(name, args);
        // After ten seconds without a reply the result is a "no answer" failure, not a hang.
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return CommandReply::failure("no answer");
        return f.get();
    }
};

}  // namespace kestrova::testing
