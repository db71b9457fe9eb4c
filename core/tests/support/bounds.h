#pragma once
// Bounds a test holds a call to: time (a call that must not block) and memory.

#include <cstdint>

namespace kestrova::testing {

// How many times slower the code runs in a sanitizer build (scripts/sanitize)
// than in a plain one: every bound on time is multiplied by it, so a bound
// still tells a blocked or quadratic call from a slow instrumented one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr unsigned kSlowdown = 10;
#else
inline constexpr unsigned kSlowdown = 1;
#endif

// Ends the test process with a message naming `what` when the scope lasts
// longer than `seconds`, so that a call that would block for ever fails its
// test instead of hanging the suite. One at a time (it uses the process's alarm).
// Sanitizer builds wait kSlowdown times longer.
class Deadline {
public:
    Deadline(unsigned seconds, const char* what);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
};

// The most memory the process has held at once so far, in bytes.
std::uint64_t peak_rss_bytes();

}  // namespace kestrova::testing
