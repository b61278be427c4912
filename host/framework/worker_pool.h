// Fixed set of threads running posted tasks in order of posting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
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

    // Calls then() once every task posted before this call has finished: at once, on this thread,
    // when none is left; otherwise on the pool's thread that finishes the last of them. Tasks
    // posted later are not waited for. then() must be short: it delays that thread's next task.
    void after_earlier(std::move_only_function<void()> then);

private:
    struct Waiting {
        std::uint64_t before;  // waits for every task numbered below this
        std::move_only_function<void()> then;
    };

    void work();
    // The waiting calls whose tasks have all finished, taken out; queue_mutex_ held.
    std::vector<std::move_only_function<void()>> take_ready();

    std::string name_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::pair<std::uint64_t, std::move_only_function<void()>>> queue_;
    std::uint64_t next_number_ = 0;
    std::set<std::uint64_t> unfinished_;  // numbers of the tasks queued or running
    std::vector<Waiting> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace framework
