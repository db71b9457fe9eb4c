#pragma once
// A shared allowance of memory for work that needs a lot of it at once
// (decoding large photos). Each piece of work reserves what it will need
// before it starts and gives it back when it ends; a reservation that does not
// fit waits until enough has been given back. Waiters are served in the order
// they asked, so a large reservation is not overtaken for ever by small ones.
// A reservation larger than the whole allowance is not refused: it waits until
// nothing is reserved and then takes the whole allowance, so it runs alone.
//
// The lock inside is a leaf: nothing else is taken while it is held, and a
// waiter holds no other lock of ours while it waits.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestrova {

class MemoryBudget {
public:
    // What one reservation holds; gives it back when destroyed.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& o) noexcept;
        Reservation& operator=(Reservation&& o) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        // The bytes taken from the allowance (the whole allowance for an
        // oversized reservation).
        std::uint64_t bytes() const { return bytes_; }
        void release();

    private:
        friend class MemoryBudget;
        Reservation(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    explicit MemoryBudget(std::uint64_t capacity);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Waits until `bytes` fit (after every earlier waiter was served), then
    // takes them. Never fails.
    Reservation reserve(std::uint64_t bytes);
    // Takes `bytes` when they fit now and nobody is waiting; none otherwise.
    std::optional<Reservation> try_reserve(std::uint64_t bytes);

    std::uint64_t capacity() const;
    std::uint64_t in_use() const;
    // The most that was ever reserved at once.
    std::uint64_t peak() const;
    // How many reservations are waiting.
    std::size_t waiting() const;

private:
    bool fits(std::uint64_t bytes) const;
    std::uint64_t take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t capacity_;
    std::uint64_t in_use_ = 0;
    std::uint64_t peak_ = 0;
    // Tickets of waiters: the one numbered `serving_` is served next.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// The one measure of what decoding a photo file takes at once, reserved by
// every decode of the shared budget (upload checks, previews, print sheets):
// the file's bytes, what the decode allocates (`decode_bytes`: the answer's
// pixels and any coefficients it keeps), and one more picture of the answer's
// size (`picture_bytes`: the copy the work goes on from).
std::uint64_t decode_memory(std::uint64_t file_bytes, std::uint64_t decode_bytes, std::uint64_t picture_bytes);

}  // namespace kestrova
