#pragma once
// A fixed set of worker threads draining one queue. Used for the console's
// command tasks and their blocking work, and for upload verification.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();  // finishes queued work, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> work);
    std::size_t size() const { return threads_.size(); }

private:
    void loop();
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kestrova
