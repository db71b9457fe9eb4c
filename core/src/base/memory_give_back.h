#pragma once
// Giving back to the system the memory the allocator keeps once large blocks
// have been freed.
//
// The allocator keeps what is freed for later allocations, in a pool of the
// thread that allocated it, and hands free pages back to the system by
// itself only from the end of a pool. What is freed among blocks that stay
// (a large text written amid many small blocks, then replaced) is kept for
// good. After a large block is freed, a trim (with the process's own:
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

// The process's: malloc_trim(0) at most once every 2 s. Never destroyed, so
// blocks freed while the program's static objects end still report safely.
MemoryGiveBack& memory_give_back();

// `text` shared; when the last owner lets go, its bytes are freed and
// reported to memory_give_back() (a trim follows when they were many).
std::shared_ptr<const std::string> share_giving_back(std::string text);

}  // namespace kestrova
