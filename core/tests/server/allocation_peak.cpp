#include "allocation_peak.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

// A sanitizer's runtime owns operator new and delete (and checks that each
// block is freed the way it was taken): the count is not made there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_ALLOCATOR_OWNED_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KV_ALLOCATOR_OWNED_BY_SANITIZER 1
#endif
#endif

namespace {

#ifndef KV_ALLOCATOR_OWNED_BY_SANITIZER
thread_local bool counting = false;
thread_local long long held = 0;
thread_local long long most = 0;

void* take(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (counting) {
        held += static_cast<long long>(::malloc_usable_size(p));
        most = std::max(most, held);
    }
    return p;
}

void give(void* p) noexcept {
    if (!p) return;
    if (counting) held -= static_cast<long long>(::malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
#else
thread_local bool counting = false;
thread_local long long most = 0;
thread_local long long held = 0;
}  // namespace
#endif

namespace kestrova::testing {

AllocationPeak::AllocationPeak() {
    held = 0;
    most = 0;
    counting = true;
}

AllocationPeak::~AllocationPeak() { counting = false; }

std::size_t AllocationPeak::peak() const { return static_cast<std::size_t>(most); }

bool AllocationPeak::counts() {
#ifdef KV_ALLOCATOR_OWNED_BY_SANITIZER
    return false;
#else
    return true;
#endif
}

}  // namespace kestrova::testing
