#pragma once
// Bounds a test holds a call to: time (a call that must not block) and memory.

#include <cstdint>

namespace kestrova::testing {

// Ends the test process with a message naming `what` when the scope lasts
// longer than `seconds`, so that a call that would block for ever fails its
// test instead of hanging the suite. One at a time (it uses the process's alarm).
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
