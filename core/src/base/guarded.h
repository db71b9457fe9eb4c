#pragma once
// A value behind a mutex that remembers a holder that failed midway.
//
// The shared state keeps several locks whose holders may throw while the data
// is half-changed. Instead of ending the process, such a lock reports itself
// "poisoned" with a fixed text from then on, and each caller decides what to
// do with that text.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace kestrova {

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        ~Lock() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Release early; a holder that leaves by an exception poisons the lock.
        void release() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        int exceptions_;
    };

    template <class... Args>
    explicit Guarded(std::string poison_text, Args&&... args)
        : value_(std::forward<Args>(args)...), poison_text_(std::move(poison_text)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The lock, or the poison text when an earlier holder failed while holding it.
    std::expected<Lock, std::string> lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            return std::unexpected(poison_text_);
        }
        return Lock(this);
    }

    // Marks the lock as poisoned (for holders that fail without an exception).
    void poison() {
        std::lock_guard g(mutex_);
        poisoned_ = true;
    }

    const std::string& poison_text() const { return poison_text_; }

private:
    std::mutex mutex_;
    T value_;
    bool poisoned_ = false;
    std::string poison_text_;
};

}  // namespace kestrova
