// Trims after large blocks are freed: only for large ones, at most one per
// gap, one for all the blocks freed within it, never lost.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/memory_give_back.h"

using namespace kestrova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool eventually(const std::function<bool()>& cond) {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

}  // namespace

TEST(MemoryGiveBack, LargeBlocksTrimAtMostOncePerGapAndNoneIsLost) {
    constexpr auto gap = 300ms;
    std::mutex mutex;
    std::vector<Clock::time_point> trimmed_at;
    MemoryGiveBack give_back(
        [&] {
            std::lock_guard g(mutex);
            trimmed_at.push_back(Clock::now());
        },
        gap);

    give_back.freed(MemoryGiveBack::kLargeBlock - 1);
    EXPECT_EQ(give_back.asked(), 0u) << "a small block asks for nothing";

    give_back.freed(MemoryGiveBack::kLargeBlock);
    ASSERT_TRUE(eventually([&] { return give_back.trims() == 1; })) << "the first trim follows at once";

    // Freed within the gap: one trim for all of them, once the gap has passed.
    for (int i = 0; i < 3; ++i) give_back.freed(4 * MemoryGiveBack::kLargeBlock);
    EXPECT_EQ(give_back.asked(), 4u);
    ASSERT_TRUE(eventually([&] { return give_back.trims() == 2; })) << "the last blocks freed are not left out";
    std::this_thread::sleep_for(2 * gap);
    EXPECT_EQ(give_back.trims(), 2u);
    std::lock_guard g(mutex);
    EXPECT_GE(trimmed_at[1] - trimmed_at[0], gap);
}

TEST(MemoryGiveBack, EndsWithoutWaitingForAPendingTrim) {
    int trims = 0;
    const auto start = Clock::now();
    {
        MemoryGiveBack give_back([&] { ++trims; }, 1h);
        give_back.freed(MemoryGiveBack::kLargeBlock);
        ASSERT_TRUE(eventually([&] { return give_back.trims() == 1; }));
        give_back.freed(MemoryGiveBack::kLargeBlock);
    }
    EXPECT_EQ(trims, 1);
    EXPECT_LT(Clock::now() - start, 5s);
}
