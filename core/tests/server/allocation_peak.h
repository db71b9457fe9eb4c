#pragma once
// The most the calling thread held at once through operator new while an
// AllocationPeak lived: what a piece of work needs on the thread that does
// it. This test program replaces the global operator new and delete to
// count; other threads, and this one outside an AllocationPeak, are not
// counted. Blocks taken before and freed meanwhile lower the count, so the
// peak is what the work added above where it started.

#include <cstddef>

namespace kestrova::testing {

class AllocationPeak {
public:
    AllocationPeak();
    ~AllocationPeak();
    AllocationPeak(const AllocationPeak&) = delete;
    AllocationPeak& operator=(const AllocationPeak&) = delete;

    std::size_t peak() const;
    // False in a sanitizer's build, whose runtime owns operator new: the
    // tests that read a peak skip there.
    static bool counts();
};

}  // namespace kestrova::testing
