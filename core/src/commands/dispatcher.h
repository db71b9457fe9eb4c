#pragma once
// The command dispatcher: every command call of either page arrives here on
// the main thread. Quick commands run in place; the others run as tasks on a
// small worker pool, their slow work on a bounded blocking pool, so the main
// thread (which also paints both windows) is free at once. A command that may
// wait for the transition lock never runs in place: a tidy holds that lock
// for its whole run, and the main thread must stay free to paint, answer the
// snapshot and end the program meanwhile.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_pool.h"
#include "commands/args.h"
#include "shell/shell.h"
#include "state/application.h"

namespace kestrova {

enum class RunMode {
    InPlace,   // decoded and run to completion on the main thread
    Pool,      // run on the blocking pool; a failed body answers "Perintah tidak selesai: {}"
    PoolBare,  // as Pool, but a failed body answers the task's description alone
    Task,      // run on a worker thread
    // Run one at a time, in the order the calls came, on the dispatcher's
    // ordered thread: the commands that may wait for the transition lock
    // (queue actions, role changes, photo deletion). They wait there, not on
    // the main thread, and still take effect in the order they were clicked;
    // a failed body answers as Pool does. A stop runs the ones already
    // clicked before the process ends (finish_ordered).
    Ordered,
};

// The one answer of a call, given from any thread; the first answer wins.
class PendingReply {
public:
    PendingReply(std::function<void(CommandReply)> reply, RunMode mode, std::uint64_t task_id)
        : reply_(std::move(reply)), mode_(mode), task_id_(task_id) {}
    void answer(CommandReply reply);
    // Answers as a body that failed with this exception does.
    void fail(std::exception_ptr failure);

private:
    std::function<void(CommandReply)> reply_;
    RunMode mode_;
    std::uint64_t task_id_;
    std::atomic<bool> answered_{false};
};

struct CommandContext {
    Application& app;
    std::shared_ptr<AppState> state;  // null for commands that do not use it
    const CommandArgs& args;
    const std::string& window_label;
    std::shared_ptr<PendingReply> pending;
    bool deferred = false;

    // For a body that hands its slow part to another executor (the preview
    // builds): the call is answered later through the handle, and what the
    // body returns is ignored. The body's thread is free at once.
    std::shared_ptr<PendingReply> answer_later() {
        deferred = true;
        return pending;
    }
};

using CommandBody = std::function<CommandReply(CommandContext&)>;

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    bool uses_state;
    CommandBody body;  // decodes its arguments in table order, then does the work
};

class Dispatcher {
public:
    Dispatcher(Application& app, std::vector<CommandSpec> table, std::size_t workers = 2, std::size_t blocking = 8);

    // The shell's command handler: false (without answering) for an unknown
    // name; true once the call is answered or handed to its task.
    bool handle(CommandCall& call);

    // The stop's part: from now on an ordered call is answered with
    // kStoppingRefusal and never run, and the ordered calls already taken
    // run in their order. True once the last of them has finished; false
    // when `deadline` came first (one still runs or waits, and the process
    // ends without the rest).
    bool finish_ordered(std::chrono::steady_clock::time_point deadline);

    // After a finish_ordered that ran out of time, once nothing can take
    // effect any more (the exit holds the database): every ordered call
    // taken and not yet finished is answered with kStoppingRefusal, the one
    // still running included; those not begun never run. Answers how many.
    std::size_t refuse_unfinished_ordered();

private:
    // An ordered call from its intake until it has finished.
    struct OrderedCall {
        std::shared_ptr<PendingReply> pending;
        bool refused = false;  // under ordered_intake_: answered by the stop, never to run
    };

    void run(const CommandSpec& command, CommandCall call, std::uint64_t task_id);
    void run_answering(const CommandSpec& command, CommandCall& call, const std::shared_ptr<PendingReply>& pending);

    Application& app_;
    std::vector<CommandSpec> table_;
    std::unordered_map<std::string_view, const CommandSpec*> by_name_;
    std::atomic<std::uint64_t> next_task_{1};
    ThreadPool workers_;
    ThreadPool blocking_;
    // Taken around handing a call to the ordered thread and around closing
    // it, so that no call slips in behind the stop's marker.
    std::mutex ordered_intake_;
    bool ordered_closed_ = false;
    std::vector<std::shared_ptr<OrderedCall>> ordered_open_;  // taken, not finished
    ThreadPool ordered_{1};
};

// The answer of an ordered call made after the stop began.
inline constexpr std::string_view kStoppingRefusal =
    "Kestrova Assistant sedang ditutup; perintah ini tidak dijalankan";

// The console's commands, with their run modes.
std::vector<CommandSpec> command_table();

// The snapshot of the moment in its JSON form, or the error text.
std::expected<std::string, std::string> current_snapshot_json(AppState& state);

// The answer of every command that answers the snapshot: its JSON, or the error text.
CommandReply resolve_with_snapshot(const std::expected<std::string, std::string>& snapshot_json);

// The answer of a command that changes the state: the change's error text,
// or the snapshot taken after it.
CommandReply resolve_change_with_snapshot(AppState& state, const std::expected<void, std::string>& changed);

}  // namespace kestrova
