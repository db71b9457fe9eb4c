// The decode budget's accounting: what a reservation takes, when it must
// wait, and that every reservation gives back exactly what it took.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/memory_budget.h"

using namespace kestrova;

namespace {

bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

}  // namespace

TEST(MemoryBudget, ReservationsFitOrWait) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> held;  // reservations already taken
        std::uint64_t ask;
        bool granted;                     // at once, without waiting
        std::uint64_t taken;              // what the reservation holds when granted
    };
    const std::uint64_t cap = 100;
    const Case cases[] = {
        {"empty budget", {}, 40, true, 40},
        {"fits beside others", {30, 30}, 40, true, 40},
        {"one byte too many", {30, 30}, 41, false, 0},
        {"the whole budget", {}, 100, true, 100},
        {"zero bytes", {100}, 0, true, 0},
        {"oversized, alone", {}, 250, true, 100},
        {"oversized, beside one", {1}, 250, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBudget budget(cap);
        std::vector<MemoryBudget::Reservation> held;
        for (auto h : c.held) held.push_back(*budget.try_reserve(h));
        auto r = budget.try_reserve(c.ask);
        ASSERT_EQ(r.has_value(), c.granted);
        std::uint64_t before = 0;
        for (auto h : c.held) before += h;
        if (r) {
            EXPECT_EQ(r->bytes(), c.taken);
            EXPECT_EQ(budget.in_use(), before + c.taken);
            r.reset();
        }
        EXPECT_EQ(budget.in_use(), before);
        held.clear();
        EXPECT_EQ(budget.in_use(), 0u);
        EXPECT_LE(budget.peak(), cap);
    }
}

TEST(MemoryBudget, WaitersAreServedInOrderAndAnOversizedOneRunsAlone) {
    MemoryBudget budget(100);
    auto first = budget.reserve(60);
    std::atomic<int> big_done{0}, small_done{0};
    std::optional<MemoryBudget::Reservation> big_held, small_held;
    std::thread big([&] {
        big_held = budget.reserve(500);  // larger than the whole budget
        ++big_done;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::thread small([&] {
        small_held = budget.reserve(10);  // would fit now, but asked after the big one
        ++small_done;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(big_done, 0);
    EXPECT_EQ(small_done, 0);
    EXPECT_FALSE(budget.try_reserve(1)) << "nobody passes the queue";

    first.release();
    big.join();
    EXPECT_EQ(big_held->bytes(), 100u);
    EXPECT_EQ(budget.in_use(), 100u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(small_done, 0) << "the oversized reservation runs alone";

    big_held.reset();
    small.join();
    EXPECT_EQ(budget.in_use(), 10u);
    small_held.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.peak(), 100u);
}

TEST(MemoryBudget, ManyThreadsNeverHoldMoreThanTheBudget) {
    MemoryBudget budget(1000);
    std::atomic<std::uint64_t> held{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::uint64_t ask = 100 + static_cast<std::uint64_t>((t * 37 + i * 11) % 400);
                auto r = budget.reserve(ask);
                std::uint64_t now = held += r.bytes();
                std::uint64_t seen = most;
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                held -= r.bytes();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_LE(most.load(), 1000u);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}
