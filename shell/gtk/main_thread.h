#pragma once
// Work handed to the thread that runs the GTK main loop.
//
// Work runs only on that thread, and only while its loop runs: never on the
// thread that hands it over. Once the loop has ended (the program is
// stopping and waits for the commands already clicked), work handed over is
// dropped: a command's reply or an event for the page goes nowhere then, and
// a thread that waits for its work is told that it did not run.

#include <functional>

namespace kestrova::gtk {

// Called by the thread that runs the main loop: just before it runs the
// loop, and once the loop has returned.
void main_loop_started();
void main_loop_ended();

// Whether the calling thread runs (or ran) the main loop.
bool on_main_thread();

// Queues `fn` to run on the main loop and returns at once; false when the
// loop is not running (`fn` is dropped, unrun).
bool post_to_main(std::function<void()> fn);

// Runs `fn` on the main loop and waits until it has run; on the loop's own
// thread runs it at once. False when `fn` did not run: the loop was not
// running, or ended before it came to `fn`. The work queued keeps `fn` as
// long as it exists itself, whether or not this call still waits.
bool run_on_main_thread(std::function<void()> fn);

}  // namespace kestrova::gtk
