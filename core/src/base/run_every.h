#pragma once
// The loop of the long-running threads that work in passes: one place for
// when a pass runs and when the thread ends.

#include <chrono>
#include <functional>

namespace kestrova {

enum class FirstPass {
    after_period,  // wait one period before the first pass
    at_once,       // the first pass runs at once
};

// Runs `pass` on the calling thread once every `period` (counted from the
// end of the previous pass) for as long as it answers true; returns when it
// answers false.
void run_every(std::chrono::milliseconds period, const std::function<bool()>& pass,
               FirstPass first = FirstPass::after_period);

}  // namespace kestrova
