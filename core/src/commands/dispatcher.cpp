/*
 * Routes each command call by name to its body and ensures it gets one answer. handle picks where
 * the body runs from its run mode: the calling thread, the worker pool, the blocking pool, or the
 * single ordered thread. The ordered thread keeps a list of the calls it has taken, so a stop can
 * first wait for them (finish_ordered) and then refuse what is left (refuse_unfinished_ordered).
 * run_answering fetches the state when needed, builds the arguments and context, runs the body and
 * turns an exception into a failure answer. PendingReply's atomic flag lets only the first answer
 * through.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <future>

#include "commands/reply.h"
#include "proto/snapshot.h"
#include "state/snapshot.h"

namespace kestrova {

namespace {

std::string state_not_managed(std::string_view command) {
    return fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        command);
}

// How a failed task is described to the page.
std::string describe_failure(std::uint64_t task_id, std::exception_ptr failure) {
    // Rethrows to learn the exception's type: a std::exception adds its what() text, and anything
    // else gives only the task id.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return fmt::format("task {} panicked with message \"{}\"", task_id, e.what());
    } catch (...) {
        return fmt::format("task {} panicked", task_id);
    }
}

}  // namespace

Dispatcher::Dispatcher(Application& app, std::vector<CommandSpec> table, std::size_t workers, std::size_t blocking)
    : app_(app), table_(std::move(table)), workers_(workers), blocking_(blocking) {
    // by_name_ points into table_, which is not changed after this; a duplicate name keeps its
    // first entry, because emplace does not overwrite.
    for (const auto& command : table_) by_name_.emplace(command.name, &command);
}

bool Dispatcher::handle(CommandCall& call) {
    auto it = by_name_.find(call.name);
    if (it == by_name_.end()) return false;
    const CommandSpec& command = *it->second;
    // Ids start at 1 and are taken even for in-place calls; they appear only in failure
    // descriptions.
    std::uint64_t task_id = next_task_.fetch_add(1);
    switch (command.mode) {
        case RunMode::InPlace: run(command, std::move(call), task_id); break;
        case RunMode::Task:
            // The command is captured by reference. That holds because the pools are declared
            // after table_, so they are destroyed (draining their queues) before it.
            workers_.post([this, &command, call = std::move(call), task_id]() mutable { run(command, std::move(call), task_id); });
            break;
        case RunMode::Pool:
        case RunMode::PoolBare:
            blocking_.post([this, &command, call = std::move(call), task_id]() mutable { run(command, std::move(call), task_id); });
            break;
        case RunMode::Ordered: {
            // The closed check and the post happen under one lock, so no call can be queued behind
            // the marker that finish_ordered posts.
            std::unique_lock intake(ordered_intake_);
            if (ordered_closed_) {
                // Unlocked before replying, so the reply callback never runs under the intake
                // lock.
                intake.unlock();
                call.reply(CommandReply::failure(std::string(kStoppingRefusal)));
                break;
            }
            auto entry = std::make_shared<OrderedCall>();
            // The reply moves into a shared PendingReply so that both the ordered task and the
            // stop can answer; the call, without its reply, moves into the task.
            entry->pending = std::make_shared<PendingReply>(std::move(call.reply), command.mode, task_id);
            ordered_open_.push_back(entry);
            ordered_.post([this, &command, call = std::move(call), entry]() mutable {
                {
                    std::lock_guard taken(ordered_intake_);
                    // A call refused by the stop already has its answer, so it is skipped without
                    // running.
                    if (entry->refused) return;
                }
                run_answering(command, call, entry->pending);
                std::lock_guard taken(ordered_intake_);
                // Removed only after it finishes, so a call cut off mid-run is still in the list
                // that the stop refuses.
                std::erase(ordered_open_, entry);
            });
            break;
        }
    }
    return true;
}

bool Dispatcher::finish_ordered(std::chrono::steady_clock::time_point deadline) {
    // The ordered thread takes its calls in order: once it reaches this
    // marker, every call taken before the stop has finished.
    auto drained = std::make_shared<std::promise<void>>();
    auto reached = drained->get_future();
    {
        std::lock_guard intake(ordered_intake_);
        ordered_closed_ = true;
        // Posted under the lock right after closing, so no ordered call can come after this
        // marker.
        ordered_.post([drained] { drained->set_value(); });
    }
    return reached.wait_until(deadline) == std::future_status::ready;
}

std::size_t Dispatcher::refuse_unfinished_ordered() {
    std::vector<std::shared_ptr<OrderedCall>> cut;
    {
        std::lock_guard intake(ordered_intake_);
        // Swapping empties the list under the lock, so a finishing task's erase later finds
        // nothing to remove.
        cut.swap(ordered_open_);
        for (const auto& entry : cut) entry->refused = true;
    }
    // A call still running may answer too: the first answer is the one given.
    for (const auto& entry : cut) entry->pending->answer(CommandReply::failure(std::string(kStoppingRefusal)));
    return cut.size();
}

void Dispatcher::run(const CommandSpec& command, CommandCall call, std::uint64_t task_id) {
    auto pending = std::make_shared<PendingReply>(std::move(call.reply), command.mode, task_id);
    run_answering(command, call, pending);
}

void Dispatcher::run_answering(const CommandSpec& command, CommandCall& call,
                               const std::shared_ptr<PendingReply>& pending) {
    std::shared_ptr<AppState> state;
    if (command.uses_state) {
        // With no state, the call is answered at once with a failure and the body never runs.
        state = app_.state();
        if (!state) {
            pending->answer(CommandReply::failure(state_not_managed(command.name)));
            return;
        }
    }
    CommandArgs args(command.name, call);
    CommandContext ctx{app_, std::move(state), args, call.window_label, pending};
    try {
        CommandReply reply = command.body(ctx);
        // A deferred body has handed its PendingReply on, so the value it returns is dropped here.
        if (!ctx.deferred) pending->answer(std::move(reply));
    } catch (...) {
        // A body that fails midway never takes the process down; the page
        // gets one answer, and the next call of the same command works.
        pending->fail(std::current_exception());
    }
}

void PendingReply::answer(CommandReply reply) {
    // exchange checks and sets in one step, so when two threads answer at once only one reaches
    // reply_.
    if (answered_.exchange(true)) return;
    reply_(std::move(reply));
}

void PendingReply::fail(std::exception_ptr failure) {
    std::string description = describe_failure(task_id_, failure);
    // PoolBare answers the description alone, such as task 7 panicked with message "x"; every
    // other mode puts the fixed prefix before it.
    answer(CommandReply::failure(mode_ == RunMode::PoolBare ? description
                                                            : fmt::format("Perintah tidak selesai: {}", description)));
}

std::expected<std::string, std::string> current_snapshot_json(AppState& state) { return snapshot_json(state); }

CommandReply resolve_with_snapshot(const std::expected<std::string, std::string>& snapshot_json) {
    return reply(snapshot_json, [](const std::string& json) { return json; });
}

// A failed change answers with its error; only a successful one takes a fresh snapshot.
CommandReply resolve_change_with_snapshot(AppState& state, const std::expected<void, std::string>& changed) {
    return reply(changed, [&] { return resolve_with_snapshot(current_snapshot_json(state)); });
}

}  // namespace kestrova
