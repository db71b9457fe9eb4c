/*
 * A thread started in the constructor waits until freed() sets pending_, then runs the trim
 * callback outside the lock, keeping trims at least gap_ apart; the destructor sets stop_ and
 * joins it. share_giving_back attaches a deleter that reports each string's capacity.
 */
#include "base/memory_give_back.h"

#include <malloc.h>

namespace kestrova {

using Clock = std::chrono::steady_clock;

MemoryGiveBack::MemoryGiveBack(std::function<void()> trim, std::chrono::milliseconds gap)
    : trim_(std::move(trim)), gap_(gap) {
    thread_ = std::thread([this] { run(); });
}

MemoryGiveBack::~MemoryGiveBack() {
    {
        std::lock_guard g(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void MemoryGiveBack::freed(std::size_t bytes) {
    // Small blocks return without locking or waking the thread.
    if (bytes < kLargeBlock) return;
    {
        std::lock_guard g(mutex_);
        ++asked_;
        pending_ = true;
    }
    wake_.notify_all();
}

std::uint64_t MemoryGiveBack::asked() const {
    std::lock_guard g(mutex_);
    return asked_;
}

std::uint64_t MemoryGiveBack::trims() const {
    std::lock_guard g(mutex_);
    return trims_;
}

void MemoryGiveBack::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || pending_; });
        if (stop_) return;
        // No trim has run yet on the first pass, so that one starts at once.
        if (last_trim_) {
            // Blocks freed until the gap ends share the trim that follows it.
            const auto due = *last_trim_ + gap_;
            // This wait ends early only on stop, and it returns then without trimming; pending_ is
            // cleared afterwards, so blocks freed during the gap are covered.
            if (wake_.wait_until(lock, due, [&] { return stop_; })) return;
        }
        pending_ = false;
        // Unlocked during the trim so that freed() never waits for it.
        lock.unlock();
        trim_();
        lock.lock();
        last_trim_ = Clock::now();
        ++trims_;
    }
}

MemoryGiveBack& memory_give_back() {
    static MemoryGiveBack* process = new MemoryGiveBack([] { ::malloc_trim(0); }, std::chrono::seconds(2));
    return *process;
}

std::shared_ptr<const std::string> share_giving_back(std::string text) {
    MemoryGiveBack& give_back = memory_give_back();
    return std::shared_ptr<const std::string>(new std::string(std::move(text)), [&give_back](const std::string* t) {
        // The capacity is read before the delete, because the string cannot be touched after it.
        const std::size_t bytes = t->capacity();
        delete t;
        give_back.freed(bytes);
    });
}

}  // namespace kestrova
