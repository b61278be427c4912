/*
 * Checks the order in which a worker pool runs its work. Promises hold tasks at known points, so a
 * test decides which task may finish and then looks at what has run. Short timeouts show that
 * something is still waiting; the final results come through futures.
 */
#include "framework/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AfterEarlierRunsAtOnceWhenNothingIsPending) {
    framework::WorkerPool pool("test-pool", 2);
    const auto caller = std::this_thread::get_id();
    // Read without a lock because the callback must have run before after_earlier returns. Had it
    // not, this would still be the id of no thread.
    std::thread::id ran_on;
    pool.after_earlier([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, caller);
}

TEST(WorkerPool, AfterEarlierWaitsForEveryEarlierTaskAndNoLaterOne) {
    // Three threads let the three blocked tasks run at the same time, so the callback is held back
    // by the order of posting and not by a lack of threads.
    framework::WorkerPool pool("test-pool", 3);
    std::promise<void> release_first, release_second, release_later;
    auto first = release_first.get_future().share();
    auto second = release_second.get_future().share();
    auto later = release_later.get_future().share();
    std::atomic<int> finished{0};
    pool.post([&, first] { first.wait(); ++finished; });
    pool.post([&, second] { second.wait(); ++finished; });

    std::promise<int> called;
    pool.after_earlier([&] { called.set_value(finished.load()); });
    pool.post([later] { later.wait(); });  // posted after: not waited for
    auto answer = called.get_future();

    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    // The second task ends first, so waiting for just the latest earlier task would answer too
    // soon.
    release_second.set_value();
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout) << "the first earlier task still runs";
    release_first.set_value();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 2);
    // Lets the last task end, so the pool is not left with a blocked thread.
    release_later.set_value();
}

// The slow preparation of one task does not let a task posted after it run first, and a failed
// preparation reaches the task that waits for it.
TEST(WorkerPool, PreparedTasksKeepTheirPlace) {
    // With one thread, the failing preparation also queues behind the one that waits for release.
    framework::WorkerPool ahead("test-ahead", 1);
    framework::WorkerPool pool("test-pool", 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> ran;
    // Locked because the test reads the list while the pool may be writing to it.
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        ran.push_back(std::move(what));
    };
    pool.post_prepared(
        ahead,
        [released] {
            released.wait();
            return 7;
        },
        [&](auto made) { note("prepared " + std::to_string(made())); });
    pool.post_prepared(
        ahead, []() -> int { throw std::runtime_error("unreadable"); },
        [&](auto made) {
            try {
                made();
                note("no failure");
            } catch (const std::runtime_error& error) {
                note(std::string("failed: ") + error.what());
            }
        });
    std::promise<void> done;
    pool.post([&] {
        note("posted after");
        done.set_value();
    });
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ran.empty()) << "nothing overtakes the task still being prepared";
    }
    release.set_value();
    // The last task notes its line before it sets done, so the list is complete here and can be
    // read without the lock.
    done.get_future().wait();
    EXPECT_EQ(ran, (std::vector<std::string>{"prepared 7", "failed: unreadable", "posted after"}));
}

}  // namespace
