#include "framework/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AfterEarlierRunsAtOnceWhenNothingIsPending) {
    framework::WorkerPool pool("test-pool", 2);
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    pool.after_earlier([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, caller);
}

TEST(WorkerPool, AfterEarlierWaitsForEveryEarlierTaskAndNoLaterOne) {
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
    release_second.set_value();
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout) << "the first earlier task still runs";
    release_first.set_value();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 2);
    release_later.set_value();
}

}  // namespace
