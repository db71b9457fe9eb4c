/*
 * Each pass that answers true is followed by one sleep; a false answer returns at once, without
 * sleeping.
 */
#include "base/run_every.h"

#include <thread>

namespace kestrova {

void run_every(std::chrono::milliseconds period, const std::function<bool()>& pass, FirstPass first) {
    if (first == FirstPass::after_period) std::this_thread::sleep_for(period);
    while (pass()) std::this_thread::sleep_for(period);
}

}  // namespace kestrova
