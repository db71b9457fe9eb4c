/*
 * Runs posted closures on a fixed set of threads that share one mutex-guarded deque; post wakes
 * one sleeping thread per item, and the destructor wakes all of them and then joins them.
 */
#include "base/thread_pool.h"

namespace kestrova {

ThreadPool::ThreadPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> work) {
    {
        std::lock_guard g(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void ThreadPool::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The wait ends with an empty queue only once stopping_ is set, so a thread exits only
            // after the queued work has been drained.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // The closure runs outside the lock, so other threads can take work and post meanwhile.
        work();
    }
}

}  // namespace kestrova
