/*
 * Checks when a guarded value counts as poisoned: after an exception unwinds through the scope
 * holding the lock, but not after a normal release or an exception handled while the lock is held.
 * The last test checks that increments from several threads are not lost.
 */
#include "framework/guarded.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(Guarded, HolderLeavingByExceptionPoisons) {
    framework::Guarded<std::optional<std::string>> state;
    {
        auto lock = state.lock();
        EXPECT_FALSE(lock.poisoned());
        *lock = "kept";
    }
    // The inner scope has ended, so the same thread can lock again here.
    EXPECT_FALSE(state.lock().poisoned());

    EXPECT_THROW(
        {
            auto lock = state.lock();
            *lock = "half-changed";
            throw std::runtime_error("boom");
        },
        std::runtime_error);

    auto lock = state.lock();
    EXPECT_TRUE(lock.poisoned());
    EXPECT_EQ(**lock, "half-changed") << "a poisoned value stays reachable";
}

TEST(Guarded, ExceptionCaughtInsideDoesNotPoison) {
    framework::Guarded<int> state;
    {
        auto lock = state.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
        *lock = 1;
    }
    EXPECT_FALSE(state.lock().poisoned());
}

TEST(Guarded, LockIsTakenAcrossThreads) {
    framework::Guarded<int> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The temporary lock lives until the end of the full expression, so each increment
            // reads and writes under one lock: 4 threads times 10000 gives 40000.
            for (int i = 0; i < 10000; ++i) ++*counter.lock();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.lock(), 40000);
}

}  // namespace
