/*
 * Runs posted tasks on threads started by the constructor, and runs follow-up calls once the tasks
 * posted before them have ended. Each task gets a rising number, kept as unfinished until the task
 * returns or throws. Tasks start in posting order but may end in another, so follow-ups are held
 * back by the oldest unfinished number.
 */
#include "framework/worker_pool.h"

#include <pthread.h>

namespace framework {

WorkerPool::WorkerPool(std::string name, std::size_t threads) : name_(std::move(name)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
        // Linux thread names hold at most 15 bytes.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    // A worker leaves only when the queue is empty, so tasks still queued run before it is joined.
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        unfinished_.insert(next_number_);
        queue_.emplace_back(next_number_++, std::move(task));
    }
    queue_changed_.notify_one();
}

void WorkerPool::after_earlier(std::move_only_function<void()> then) {
    std::vector<std::move_only_function<void()>> ready;
    {
        std::lock_guard lock(queue_mutex_);
        waiting_.push_back({next_number_, std::move(then)});
        ready = take_ready();
    }
    // Called on the caller's thread with the mutex released, so a call may itself post.
    for (auto& call : ready) call();
}

// The caller holds queue_mutex_. If 0, 1 and 2 are posted, a call registered next waits with
// before 3; while 1 runs it stays, and once all three end, oldest is 3 and it is released.
std::vector<std::move_only_function<void()>> WorkerPool::take_ready() {
    std::vector<std::move_only_function<void()>> ready;
    const std::uint64_t oldest = unfinished_.empty() ? next_number_ : *unfinished_.begin();
    std::erase_if(waiting_, [&](Waiting& waiting) {
        if (waiting.before > oldest) return false;
        ready.push_back(std::move(waiting.then));
        return true;
    });
    return ready;
}

void WorkerPool::work() {
    for (;;) {
        std::uint64_t number = 0;
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            number = queue_.front().first;
            task = std::move(queue_.front().second);
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
        }
        std::vector<std::move_only_function<void()>> ready;
        {
            std::lock_guard lock(queue_mutex_);
            // Reached after a throw too; otherwise the number would block later follow-ups for
            // good.
            unfinished_.erase(number);
            ready = take_ready();
        }
        for (auto& call : ready) {
            try {
                call();
            } catch (...) {
            }
        }
    }
}

}  // namespace framework
