// Work handed to the main loop from command threads: it runs on the loop's
// thread while the loop runs, and never on the thread that handed it over,
// also once the loop has ended and the program waits for its last commands.
// Plain GLib: no display needed.

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "main_thread.h"

using namespace kestrova::gtk;

namespace {

// Where a piece of work ran, if it did.
struct Ran {
    std::atomic<bool> yes{false};
    std::thread::id on;
    std::function<void()> work() {
        return [this] {
            on = std::this_thread::get_id();
            yes = true;
        };
    }
};

// Runs the main context's pending sources, as a loop that runs again would.
void drain_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace

TEST(MainThread, WorkRunsOnTheLoopsThreadAndIsDroppedOnceTheLoopHasEnded) {
    const auto main_id = std::this_thread::get_id();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    // While the loop runs: a reply and a blocking request from a command
    // thread both run on the loop's thread.
    Ran posted, waited;
    bool waited_answer = false;
    main_loop_started();
    std::thread worker([&] {
        EXPECT_FALSE(on_main_thread());
        EXPECT_TRUE(post_to_main(posted.work()));
        waited_answer = run_on_main_thread(waited.work());
        post_to_main([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    main_loop_ended();
    EXPECT_TRUE(on_main_thread());
    ASSERT_TRUE(posted.yes && waited.yes && waited_answer);
    EXPECT_EQ(posted.on, main_id);
    EXPECT_EQ(waited.on, main_id);

    // The loop has ended; the exit waits for the clicked commands, whose
    // replies and snapshot pushes come from their own threads.
    Ran late_post, late_wait;
    bool late_post_answer = true, late_wait_answer = true;
    std::thread late([&] {
        late_post_answer = post_to_main(late_post.work());
        late_wait_answer = run_on_main_thread(late_wait.work());
    });
    late.join();
    EXPECT_FALSE(late_post.yes) << "ran on the " << (late_post.on == main_id ? "main" : "worker") << " thread";
    EXPECT_FALSE(late_wait.yes) << "ran on the " << (late_wait.on == main_id ? "main" : "worker") << " thread";
    EXPECT_FALSE(late_post_answer);
    EXPECT_FALSE(late_wait_answer);
    // On the main thread itself (the exit hook), a request still runs at once.
    Ran own;
    EXPECT_TRUE(run_on_main_thread(own.work()));
    EXPECT_TRUE(own.yes);
    // Nothing handed over after the end runs later either.
    drain_context();
    EXPECT_FALSE(late_post.yes || late_wait.yes);
    g_main_loop_unref(loop);
}

TEST(MainThread, AThreadWaitingWhenTheLoopEndsIsToldItsWorkDidNotRun) {
    // The loop is running but busy (here: not iterating) when a command
    // thread asks; then the loop ends without coming to the request.
    main_loop_started();
    Ran request;
    std::atomic<bool> answered{false};
    bool answer = true;
    std::thread worker([&] {
        answer = run_on_main_thread(request.work());
        answered = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answered && !g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(answered) << "the request did not wait for the main loop";
    main_loop_ended();
    worker.join();
    EXPECT_FALSE(answer);
    EXPECT_FALSE(request.yes);
    // A later loop does not run the stale request (its waiter is gone).
    main_loop_started();
    drain_context();
    main_loop_ended();
    EXPECT_FALSE(request.yes);
}
