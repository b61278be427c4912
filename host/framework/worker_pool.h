// Fixed set of threads running posted tasks in order of posting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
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

    // Runs `prepare` on `ahead` and then `use` on this pool, in this pool's order as of this call:
    // a task posted here later runs after `use`, however long `prepare` takes. `use` is given a
    // function that waits for what `prepare` made and gives it, or throws what `prepare` threw.
    template <class Prepare, class Use>
    void post_prepared(WorkerPool& ahead, Prepare prepare, Use use) {
        using Made = std::invoke_result_t<Prepare&>;
        std::promise<Made> made;
        std::future<Made> ready = made.get_future();
        ahead.post([prepare = std::move(prepare), made = std::move(made)]() mutable {
            try {
                made.set_value(prepare());
            } catch (...) {
                made.set_exception(std::current_exception());
            }
        });
        post([use = std::move(use), ready = std::move(ready)]() mutable { use([&ready] { return ready.get(); }); });
    }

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
