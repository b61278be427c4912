// Work handed to the main loop runs on the thread that runs the loop, and only post_to_main there
// runs it within the call.
#include "framework/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

void run_what_is_ready() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// GLib's own hand-over would take the free context and run the work on the worker, where GTK must
// not be touched.
TEST(MainLoop, WorkPostedFromAnotherThreadWhileNoLoopRunsWaitsForTheLoop) {
    std::thread::id ran_on;
    std::thread worker([&] { framework::post_to_main([&] { ran_on = std::this_thread::get_id(); }); });
    worker.join();
    EXPECT_EQ(ran_on, std::thread::id()) << "it ran on the thread that posted it";
    run_what_is_ready();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoop, OnTheLoopsThreadOnlyPostToMainRunsWithinTheCall) {
    // As a running loop does.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    bool posted = false;
    framework::post_to_main([&] { posted = true; });
    EXPECT_TRUE(posted);
    int after = 0;
    for (const auto delay : {0ms, -30ms}) {
        framework::post_to_main_after(delay, [&] { ++after; });
        EXPECT_EQ(after, 0) << "after " << delay.count() << " ms ran within the call";
    }
    g_main_context_release(nullptr);
    run_what_is_ready();
    EXPECT_EQ(after, 2);
}

}  // namespace
