#include "lock.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// A page that dies once comes back at once; one that keeps dying is retried ever more slowly.
TEST(FreshPageDelay, AtOnceAfterOneEndingThenDoublingToHalfAMinute) {
    const std::pair<int, long> table[] = {{0, 0}, {1, 0}, {2, 1000}, {3, 2000}, {4, 4000}, {6, 16000}, {7, 30000}, {50, 30000}};
    for (auto [ends, expected] : table) EXPECT_EQ(host::fresh_page_delay(ends), milliseconds(expected)) << ends;
}

}  // namespace
