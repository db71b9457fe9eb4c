#include "main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrova::gtk {

namespace {

// Each run of the main loop has its own number: work queued in one run and
// not come to by its end is dropped, also if a later run (or an iteration of
// the context by anyone) finds its idle source still there.
struct LoopState {
    std::mutex mutex;
    std::condition_variable changed;  // a waited-for piece of work ran, or a loop ended
    bool running = false;
    std::uint64_t run = 0;
    std::thread::id main_thread;
};

LoopState& loop_state() {
    static LoopState* state = new LoopState();  // never destroyed: threads may outlive main
    return *state;
}

struct Work {
    std::uint64_t run;
    std::function<void()> fn;
};

gboolean run_work(gpointer p) {
    auto* work = static_cast<Work*>(p);
    auto& s = loop_state();
    bool current;
    {
        std::lock_guard lock(s.mutex);
        current = s.running && s.run == work->run;
    }
    // Only the loop's own thread ends a run, so it cannot end while fn runs.
    if (current) work->fn();
    return G_SOURCE_REMOVE;
}

// Attaches the work to the default context, to run at its next iteration.
// Never runs it here, whichever thread this is and whoever owns the context.
void attach(std::uint64_t run, std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_work, new Work{run, std::move(fn)},
                    [](gpointer p) { delete static_cast<Work*>(p); });
}

}  // namespace

void main_loop_started() {
    auto& s = loop_state();
    std::lock_guard lock(s.mutex);
    s.running = true;
    ++s.run;
    s.main_thread = std::this_thread::get_id();
}

void main_loop_ended() {
    auto& s = loop_state();
    {
        std::lock_guard lock(s.mutex);
        s.running = false;
    }
    s.changed.notify_all();
}

bool on_main_thread() {
    if (g_main_context_is_owner(g_main_context_default())) return true;
    auto& s = loop_state();
    std::lock_guard lock(s.mutex);
    return s.main_thread == std::this_thread::get_id();
}

bool post_to_main(std::function<void()> fn) {
    auto& s = loop_state();
    std::unique_lock lock(s.mutex);
    if (!s.running) {
        lock.unlock();
        fn = nullptr;  // what it holds is let go outside the lock
        return false;
    }
    attach(s.run, std::move(fn));
    return true;
}

bool run_on_main_thread(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return true;
    }
    // The queued work owns what it runs and whether it ran: its idle may
    // outlive this call (the loop ended before it came to it), and then
    // touches nothing of the caller's.
    struct Waited {
        std::function<void()> fn;
        bool done = false;  // guarded by the state's mutex
    };
    auto waited = std::make_shared<Waited>(Waited{std::move(fn)});
    auto& s = loop_state();
    std::unique_lock lock(s.mutex);
    if (!s.running) return false;
    const std::uint64_t run = s.run;
    attach(run, [waited] {
        waited->fn();
        {
            std::lock_guard l(loop_state().mutex);
            waited->done = true;
        }
        loop_state().changed.notify_all();
    });
    s.changed.wait(lock, [&] { return waited->done || !s.running || s.run != run; });
    return waited->done;
}

}  // namespace kestrova::gtk
