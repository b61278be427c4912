// Fixed set of threads running posted tasks in order of posting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace framework {

class WorkerPool {
public:
    WorkerPool(std::string name, std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Tasks must not let exceptions escape; one that does is dropped so the pool keeps serving.
    void post(std::move_only_function<void()> task);

private:
    void work();

    std::string name_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::move_only_function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace framework
