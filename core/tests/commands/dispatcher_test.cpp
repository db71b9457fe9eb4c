/*
 * Tests CommandArgs and Dispatcher against small hand-made command tables rather than the real
 * one. Each call goes in through handle with a reply callback that fulfils a promise, and the test
 * waits on the matching future. The tests cover: refusal texts for badly typed arguments, optional
 * kinds, exact name matching and the managed-state check, thrown bodies turned into failure
 * replies for each RunMode, pool calls running side by side, late answers, and the stop of ordered
 * calls. That stop is finish_ordered with a deadline, then refuse_unfinished_ordered for whatever
 * the deadline cut.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/commands_fixture.h"
#include "commands/dispatcher.h"
#include "support/bounds.h"

using namespace kestrova;

namespace {

using kestrova::testing::NullShell;

// bytes marks a call that carries a bytes payload instead of JSON args. reply is left empty for
// the caller to set.
CommandCall make_call(std::string name, std::string args, bool bytes = false) {
    CommandCall c;
    c.name = std::move(name);
    c.args_json = std::move(args);
    c.bytes_payload = bytes;
    c.window_label = "main";
    return c;
}

// Calls and waits for the one answer.
std::optional<CommandReply> call(Dispatcher& d, CommandCall c) {
    auto p = std::make_shared<std::promise<CommandReply>>();
    auto f = p->get_future();
    c.reply = [p](CommandReply r) { p->set_value(std::move(r)); };
    // nullopt means handle refused the name and no answer will come. A failure reply instead means
    // the command ran or was refused with a text.
    if (!d.handle(c)) return std::nullopt;
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return CommandReply::failure("no answer");
    return f.get();
}

}  // namespace

// The call itself is named "x", but each refusal names the command given to CommandArgs. So the
// text comes from that constructor argument, not from the call.
TEST(CommandArgs, DecodingRefusalsNameTheKeyAndTheCommand) {
    struct Case {
        const char* command;
        std::string args;
        bool bytes;
        std::function<std::expected<std::string, std::string>(const CommandArgs&)> decode;
        std::string error;
    };
    auto text = [](const char* k) { return [k](const CommandArgs& a) { return a.text(k); }; };
    // Turns every decoder's success into "ok", so text, count, flag and role share one expected
    // type and only their errors are compared.
    auto str = [](auto r) -> std::expected<std::string, std::string> {
        if (!r) return std::unexpected(r.error());
        return std::string("ok");
    };
    auto count = [str](const char* k) { return [k, str](const CommandArgs& a) { return str(a.count(k)); }; };
    auto flag = [str](const char* k) { return [k, str](const CommandArgs& a) { return str(a.flag(k)); }; };
    auto role = [str](const char* k) { return [k, str](const CommandArgs& a) { return str(a.role(k)); }; };
    // count expects a u32. -1, 2.5, the string "2" and 4294967296, one above the largest u32, are
    // each refused with their own text.
    const std::vector<Case> cases{
        {"cancel_job", "{}", false, text("jobId"), "command cancel_job missing required key jobId"},
        {"cancel_job", R"({"jobId":5})", false, text("jobId"),
         "invalid args `jobId` for command `cancel_job`: invalid type: integer `5`, expected a string"},
        {"reprint_job", R"({"jobId":"a","copies":-1})", false, count("copies"),
         "invalid args `copies` for command `reprint_job`: invalid value: integer `-1`, expected u32"},
        {"reprint_job", R"({"jobId":"a","copies":2.5})", false, count("copies"),
         "invalid args `copies` for command `reprint_job`: invalid type: floating point `2.5`, expected u32"},
        {"reprint_job", R"({"jobId":"a","copies":"2"})", false, count("copies"),
         "invalid args `copies` for command `reprint_job`: invalid type: string \"2\", expected u32"},
        {"reprint_job", R"({"copies":4294967296})", false, count("copies"),
         "invalid args `copies` for command `reprint_job`: invalid value: integer `4294967296`, expected u32"},
        {"set_overflow", R"({"enabled":"true"})", false, flag("enabled"),
         "invalid args `enabled` for command `set_overflow`: invalid type: string \"true\", expected a boolean"},
        {"set_overflow", R"({"enabled":null})", false, flag("enabled"),
         "invalid args `enabled` for command `set_overflow`: invalid type: null, expected a boolean"},
        {"unbind_role", R"({"role":"Main"})", false, role("role"),
         "invalid args `role` for command `unbind_role`: unknown variant `Main`, expected one of `main`, `second`"},
        // A value the page sent is quoted up to 200 characters.
        {"reprint_job", R"({"copies":")" + std::string(50'000, '7') + "\"}", false, count("copies"),
         "invalid args `copies` for command `reprint_job`: invalid type: string \"" + std::string(200, '7') +
             "\u2026\", expected u32"},
        {"unbind_role", R"({"role":")" + std::string(50'000, 'm') + "\"}", false, role("role"),
         "invalid args `role` for command `unbind_role`: unknown variant `" + std::string(200, 'm') +
             "\u2026`, expected one of `main`, `second`"},
        {"cancel_job", "", true, text("jobId"),
         "command cancel_job expected a value for key jobId but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        CommandCall call = make_call("x", c.args, c.bytes);
        CommandArgs args(c.command, call);
        auto r = c.decode(args);
        // Every case must be refused; a decode that succeeds fails here.
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error(), c.error) << c.args;
    }
}

// A key that is missing and a key set to null both decode as none. value() would throw if the
// decode itself had failed.
TEST(CommandArgs, OptionalKindsTakeMissingAndNullAsNone) {
    CommandCall call = make_call("x", R"({"eventId":null,"n":3,"fullscreen":true})");
    CommandArgs args("list_gallery_items", call);
    EXPECT_EQ(args.text_or_null("eventId").value(), std::nullopt);
    EXPECT_EQ(args.text_or_null("absent").value(), std::nullopt);
    EXPECT_EQ(args.index_or_null("n").value(), 3u);
    EXPECT_EQ(args.flag_or_null("fullscreen").value(), true);
    EXPECT_EQ(args.flag_or_null("absent").value(), std::nullopt);
}

// Both commands run in place. The one marked true needs managed state and the other does not, and
// no state is ever managed in this app.
TEST(Dispatcher, ExactNamesOnlyAndStateMustBeManaged) {
    NullShell shell;
    Application app(shell);
    std::vector<CommandSpec> table{
        {"get_thing", RunMode::InPlace, true, [](CommandContext&) { return CommandReply::value("1"); }},
        {"no_state", RunMode::InPlace, false, [](CommandContext&) { return CommandReply::value("2"); }},
    };
    Dispatcher d(app, table);
    // A different case, a trailing space, an empty name and a prefix are each refused by handle,
    // so names must match exactly.
    for (auto name : {"get_Thing", "get_thing ", "", "get_thin"}) EXPECT_FALSE(call(d, make_call(name, "{}"))) << name;
    auto r = call(d, make_call("get_thing", "{}"));
    ASSERT_TRUE(r);
    // The needed state was never managed, so the body does not run and this refusal text comes
    // back instead.
    EXPECT_EQ(r->error,
              "state not managed for field `state` on command `get_thing`. You must call `.manage()` before using "
              "this command");
    EXPECT_EQ(call(d, make_call("no_state", "{}"))->json, "2");
}

TEST(Dispatcher, AFailingBodyAnswersItsTextAndTheNextCallWorks) {
    NullShell shell;
    Application app(shell);
    std::atomic<int> calls{0};
    // fetch_add returns the previous count, so only the first call throws and every later one
    // succeeds.
    auto flaky = [&](CommandContext&) -> CommandReply {
        if (calls.fetch_add(1) == 0) throw std::runtime_error("boom");
        return CommandReply::value("\"fine\"");
    };
    std::vector<CommandSpec> table{
        {"pooled", RunMode::Pool, false, flaky},
        {"bare", RunMode::PoolBare, false, [](CommandContext&) -> CommandReply { throw std::runtime_error("bad"); }},
        {"tasked", RunMode::Task, false, [](CommandContext&) { return CommandReply::value("3"); }},
    };
    Dispatcher d(app, table);
    auto first = call(d, make_call("pooled", "{}"));
    ASSERT_FALSE(first->ok);
    // In Pool mode the thrown text comes back with this prefix. In PoolBare mode the failure
    // starts directly with "task ".
    EXPECT_TRUE(first->error.starts_with("Perintah tidak selesai: task ")) << first->error;
    EXPECT_TRUE(first->error.ends_with("panicked with message \"boom\"")) << first->error;
    // The earlier throw does not stop the same command from working on the next call.
    EXPECT_EQ(call(d, make_call("pooled", "{}"))->json, "\"fine\"");
    auto bare = call(d, make_call("bare", "{}"));
    EXPECT_TRUE(bare->error.starts_with("task ")) << bare->error;
    EXPECT_EQ(call(d, make_call("tasked", "{}"))->json, "3");
}

TEST(Dispatcher, PoolCommandsLeaveTheCallerFreeAndRunSideBySide) {
    NullShell shell;
    Application app(shell);
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    // Each call counts itself in and waits up to 5 seconds for the other. "true" for both proves
    // the two Pool calls were inside together, not run one after another.
    auto meet = [&](CommandContext&) {
        // Both calls must be inside at once, or neither returns.
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        bool met = cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
        return CommandReply::value(met ? "true" : "false");
    };
    Dispatcher d(app, {{"slow", RunMode::Pool, false, meet}});
    // Each call waits on its own thread, so a dispatcher that blocked the caller until the body
    // ended would keep the calls apart and both would answer "false".
    auto a = std::async(std::launch::async, [&] { return call(d, make_call("slow", "{}")); });
    auto b = std::async(std::launch::async, [&] { return call(d, make_call("slow", "{}")); });
    EXPECT_EQ(a.get()->json, "true");
    EXPECT_EQ(b.get()->json, "true");
}

TEST(Dispatcher, ABodyMayAnswerLaterFromAnotherThreadAndIsAnsweredOnce) {
    NullShell shell;
    Application app(shell);
    // Hands the helper thread out to the test so it can be joined after both answers are sent.
    std::promise<std::thread> elsewhere;
    std::vector<CommandSpec> table{
        {"later", RunMode::PoolBare, false,
         [&](CommandContext& c) {
             // After answer_later, the value the body returns is not delivered; the first later
             // answer is.
             auto later = c.answer_later();
             elsewhere.set_value(std::thread([later] {
                 later->answer(CommandReply::value("\"late\""));
                 // A second answer on the same handle must be dropped.
                 later->answer(CommandReply::value("\"twice\""));
             }));
             return CommandReply::value("\"ignored\"");
         }},
        {"later_then_throws", RunMode::Pool, false,
         [](CommandContext& c) -> CommandReply {
             (void)c.answer_later();
             // Taking the late answer and then throwing still produces a failure reply with the
             // Pool prefix, so the call is not left without an answer.
             throw std::runtime_error("midway");
         }},
    };
    Dispatcher d(app, table);
    int answers = 0;
    auto p = std::make_shared<std::promise<CommandReply>>();
    CommandCall c = make_call("later", "{}");
    c.reply = [&answers, p](CommandReply r) {
        // Only the first reply fulfils the promise. Counting every callback lets the test see
        // whether a second one came.
        if (++answers == 1) p->set_value(std::move(r));
    };
    ASSERT_TRUE(d.handle(c));
    EXPECT_EQ(p->get_future().get().json, "\"late\"");
    elsewhere.get_future().get().join();
    // Checked after the helper thread ended, so neither "twice" nor "ignored" reached the
    // callback.
    EXPECT_EQ(answers, 1);
    auto failed = call(d, make_call("later_then_throws", "{}"));
    EXPECT_TRUE(failed->error.starts_with("Perintah tidak selesai: task ")) << failed->error;
}

// The stop's part: the ordered calls already taken run in their order and
// the stop learns when the last has finished; one that blocks holds the stop
// no longer than its deadline; a call after the stop began is refused at once.
TEST(Dispatcher, FinishingOrderedCallsRunsTheTakenOnesInOrderWithinADeadline) {
    // Both tests use one blocking rule: a body whose args carry block "yes" waits for unblock
    // before recording its id. This lets a test hold the ordered thread inside one call.
    NullShell shell;
    Application app(shell);
    std::mutex m;
    std::vector<std::string> ran;
    std::promise<void> unblock;
    auto unblocked = unblock.get_future().share();
    auto note = [&](CommandContext& c) {
        // value_or(nullopt) treats a failed decode the same as a missing key: the body does not
        // block.
        if (c.args.text_or_null("block").value_or(std::nullopt) == "yes") unblocked.wait();
        std::lock_guard g(m);
        ran.push_back(*c.args.text("id"));
        return CommandReply::value("null");
    };
    auto send = [](Dispatcher& d, const std::string& args) {
        auto p = std::make_shared<std::promise<CommandReply>>();
        auto f = p->get_future();
        CommandCall c = make_call("ordered", args);
        c.reply = [p](CommandReply r) { p->set_value(std::move(r)); };
        EXPECT_TRUE(d.handle(c));
        return f;
    };
    using namespace std::chrono_literals;
    {
        // Scoped, so the stopped dispatcher is destroyed before the second one is built; the
        // stopped one refuses every new call.
        Dispatcher d(app, {{"ordered", RunMode::Ordered, false, note}});
        std::vector<std::future<CommandReply>> taken;
        for (const char* id : {"1", "2", "3"}) taken.push_back(send(d, std::string(R"({"id":")") + id + "\"}"));
        // Returns true once the three calls already taken have all finished, well before the
        // 5-second deadline.
        EXPECT_TRUE(d.finish_ordered(std::chrono::steady_clock::now() + 5s));
        // wait_for(0s) only checks readiness, so this shows each answer was sent before
        // finish_ordered returned.
        for (auto& f : taken) EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(ran, (std::vector<std::string>{"1", "2", "3"}));
        auto late = send(d, R"({"id":"late"})");
        // A call sent after the stop began is answered with the refusal inside handle and never
        // queued.
        ASSERT_EQ(late.wait_for(0s), std::future_status::ready) << "refused at once";
        EXPECT_EQ(late.get().error, kStoppingRefusal);
    }
    ran.clear();
    Dispatcher d(app, {{"ordered", RunMode::Ordered, false, note}});
    auto blocked = send(d, R"({"id":"stuck","block":"yes"})");
    auto behind = send(d, R"({"id":"behind"})");
    const auto t0 = std::chrono::steady_clock::now();
    // The first call is blocked, so the 200 ms deadline passes and finish_ordered returns false
    // instead of waiting for it.
    EXPECT_FALSE(d.finish_ordered(t0 + 200ms));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 200ms);
    // kSlowdown scales the upper bound for slower test runs.
    EXPECT_LT(waited, 1s * kestrova::testing::kSlowdown) << "the stop is not held by a command that blocks";
    // Giving up at the deadline neither answered nor dropped the call queued behind.
    EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);
    unblock.set_value();
    EXPECT_EQ(behind.wait_for(5s), std::future_status::ready);
    // Once unblocked, both calls run in the order they were taken.
    EXPECT_EQ(ran, (std::vector<std::string>{"stuck", "behind"}));
}

// What the deadline cut is answered, never left in silence: the call still
// running and the ones behind it get the refusal, and those not yet begun
// never run afterwards (the answer tells the truth).
TEST(Dispatcher, OrderedCallsTheStopCutAreAnsweredWithTheRefusalAndTheWaitingOnesNeverRun) {
    NullShell shell;
    Application app(shell);
    std::mutex m;
    std::vector<std::string> ran;
    std::promise<void> unblock;
    auto unblocked = unblock.get_future().share();
    auto note = [&](CommandContext& c) {
        if (c.args.text_or_null("block").value_or(std::nullopt) == "yes") unblocked.wait();
        std::lock_guard g(m);
        ran.push_back(*c.args.text("id"));
        return CommandReply::value("null");
    };
    // One answer counter per call, so the test can check that each call got exactly one answer.
    std::vector<int> answers(2, 0);
    auto send = [&](Dispatcher& d, const std::string& args, int& count) {
        auto p = std::make_shared<std::promise<CommandReply>>();
        auto f = p->get_future();
        CommandCall c = make_call("ordered", args);
        c.reply = [p, &count](CommandReply r) {
            if (++count == 1) p->set_value(std::move(r));
        };
        EXPECT_TRUE(d.handle(c));
        return f;
    };
    using namespace std::chrono_literals;
    Dispatcher d(app, {{"ordered", RunMode::Ordered, false, note}});
    auto stuck = send(d, R"({"id":"stuck","block":"yes"})", answers[0]);
    auto behind = send(d, R"({"id":"behind"})", answers[1]);
    // The deadline passes while the first call is blocked, leaving both calls unfinished.
    EXPECT_FALSE(d.finish_ordered(std::chrono::steady_clock::now() + 100ms));
    // Answers the running call and the one queued behind it, 2 in all, right away.
    EXPECT_EQ(d.refuse_unfinished_ordered(), 2u);
    for (auto* f : {&stuck, &behind}) {
        ASSERT_EQ(f->wait_for(0s), std::future_status::ready) << "answered at once";
        EXPECT_EQ(f->get().error, kStoppingRefusal);
    }
    unblock.set_value();
    // The marker of the stop runs after them on the ordered thread.
    EXPECT_TRUE(d.finish_ordered(std::chrono::steady_clock::now() + 5s));
    // The blocked body was already running, so it finishes and records its id. The queued call
    // never starts.
    EXPECT_EQ(ran, std::vector<std::string>{"stuck"}) << "a refused call that had not begun ran";
    // The running call's own result came after its refusal and was not delivered as a second
    // answer.
    EXPECT_EQ(answers, (std::vector<int>{1, 1})) << "each call is answered once";
    // Both calls were answered already, so a second refusal pass finds nothing.
    EXPECT_EQ(d.refuse_unfinished_ordered(), 0u) << "nothing left to answer";
}
