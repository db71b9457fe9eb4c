/*
 * Reservation handles and a ticket queue over one mutex. reserve draws a ticket and waits until
 * that ticket is being served and its bytes fit, try_reserve takes only when no ticket is
 * outstanding, and a Reservation returns its bytes through give_back, which wakes every waiter to
 * check again. All counters change only under the mutex.
 */
#include "base/memory_budget.h"

#include <algorithm>
#include <utility>

namespace kestrova {

MemoryBudget::Reservation::Reservation(Reservation&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

// What this handle held goes back to the budget before it takes over the other's bytes, so nothing
// is leaked by the assignment.
MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

void MemoryBudget::Reservation::release() {
    if (auto* b = std::exchange(budget_, nullptr)) b->give_back(std::exchange(bytes_, 0));
}

// With a capacity of 0, take would grant every reservation 0 bytes and nothing would ever wait, so
// at least 1 keeps an oversized reservation running alone.
MemoryBudget::MemoryBudget(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

bool MemoryBudget::fits(std::uint64_t bytes) const {
    // Capacity 100: a request of 150 fits only when nothing is in use and then takes 100; with 60
    // in use, 40 fits and 41 waits. Subtracting keeps in_use_ + bytes from overflowing.
    if (bytes >= capacity_) return in_use_ == 0;
    return bytes <= capacity_ - in_use_;
}

std::uint64_t MemoryBudget::take(std::uint64_t bytes) {
    const std::uint64_t taken = std::min(bytes, capacity_);
    in_use_ += taken;
    peak_ = std::max(peak_, in_use_);
    return taken;
}

MemoryBudget::Reservation MemoryBudget::reserve(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    // Only the waiter holding the ticket equal to serving_ may check fits, and advancing serving_
    // afterwards hands the turn to the next ticket.
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return serving_ == ticket && fits(bytes); });
    ++serving_;
    const std::uint64_t taken = take(bytes);
    lock.unlock();
    // The next waiter may fit beside this one.
    changed_.notify_all();
    return Reservation(this, taken);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // An unserved ticket means someone is queued, so a try never overtakes a waiter even if its
    // bytes would fit.
    if (serving_ != next_ticket_ || !fits(bytes)) return std::nullopt;
    return Reservation(this, take(bytes));
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // Clamped so that returning more than is in use cannot wrap the counter below zero.
        in_use_ -= std::min(bytes, in_use_);
    }
    changed_.notify_all();
}

std::uint64_t MemoryBudget::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::uint64_t MemoryBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::uint64_t MemoryBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

std::uint64_t decode_memory(std::uint64_t file_bytes, std::uint64_t decode_bytes, std::uint64_t picture_bytes) {
    return file_bytes + decode_bytes + picture_bytes;
}

}  // namespace kestrova
