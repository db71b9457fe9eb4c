/*
 * Every index is handed out through one atomic counter, which the caller and the helper threads
 * drain together.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

void parallel_for(unsigned parts, unsigned threads, const std::function<void(unsigned)>& fn) {
    if (parts == 0) return;
    std::atomic<unsigned> next{0};
    auto drain = [&] {
        for (unsigned i; (i = next.fetch_add(1)) < parts;) fn(i);
    };
    std::vector<std::thread> helpers;
    // For example, parts 3 and threads 8 give 2 helpers, while threads 0 counts as 1, so no helper
    // is started.
    const unsigned want = std::min(parts, std::max(threads, 1u)) - 1;
    for (unsigned k = 0; k < want; ++k) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // the caller does the rest
        }
    }
    drain();
    for (auto& t : helpers) t.join();
}

}  // namespace kestrova
