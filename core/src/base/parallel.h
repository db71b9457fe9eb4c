#pragma once
#include <functional>

namespace kestrova {

// Calls fn(0) .. fn(parts - 1), each once, on up to `threads` threads (the
// caller's included), and returns when all are done. When no helper thread
// can be started, the caller does all of them.
void parallel_for(unsigned parts, unsigned threads, const std::function<void(unsigned)>& fn);

}  // namespace kestrova
