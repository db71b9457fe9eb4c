#pragma once
// Giving back to the system the memory the allocator keeps once large blocks
// have been freed.
//
// The allocator keeps what is freed for later allocations, in a pool of the
// thread that allocated it (the server's threads each have their own). Left
// to itself it also moves its limits as the process goes: once a block it
// had mapped on its own is freed, blocks up to that size (up to 32 MiB) come
// from the pools from then on, and a pool keeps up to twice that much free
// at its end. Large texts written on one thread and another (the tablets'
// status message, written anew whenever the queue changes) then leave every
// pool holding several megabytes for good. `pin_allocator_limits` fixes the
// limits instead: a block of 1 MiB or more is mapped on its own and goes back
// to the system when freed, and a pool keeps at most 1 MiB free at its end.
//
// What is freed among the blocks that stay (the many small ones) goes back
// with a trim: after a large block is freed, a trim (with the process's own:
// malloc_trim(0), which gives back every whole free page of every pool)
// follows, at most once per `gap`: at once when the last one ended longer
// ago, else when the gap ends, one trim for all the blocks freed meanwhile.
// Trims run on a thread of the object's own, so the code that frees a block
// never waits for one, nor for the pools' locks.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrova {

class MemoryGiveBack {
public:
    // A freed block this large or larger asks for a trim.
    static constexpr std::size_t kLargeBlock = std::size_t{1} << 20;

    MemoryGiveBack(std::function<void()> trim, std::chrono::milliseconds gap);
    // Waits for a trim under way; one still waiting for its gap is dropped.
    ~MemoryGiveBack();
    MemoryGiveBack(const MemoryGiveBack&) = delete;
    MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

    // A block of `bytes` was freed. Never blocks for a trim.
    void freed(std::size_t bytes);

    // Freed blocks that asked for a trim, and the trims done, so far.
    std::uint64_t asked() const;
    std::uint64_t trims() const;

private:
    void run();

    const std::function<void()> trim_;
    const std::chrono::milliseconds gap_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stop_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_trim_;
    std::uint64_t asked_ = 0;
    std::uint64_t trims_ = 0;
    std::thread thread_;
};

// Fixes the allocator's limits as above, for the whole process. Called once
// at the start, before the threads that allocate much.
void pin_allocator_limits();

// The process's: malloc_trim(0) at most once every 2 s. Never destroyed, so
// blocks freed while the program's static objects end still report safely.
MemoryGiveBack& memory_give_back();

// `text` shared; when the last owner lets go, its bytes are freed and
// reported to memory_give_back() (a trim follows when they were many).
std::shared_ptr<const std::string> share_giving_back(std::string text);

}  // namespace kestrova
