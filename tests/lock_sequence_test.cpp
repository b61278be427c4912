#include "lock/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// The steps write what they did to a log; the database thread and the main loop's later turns are
// queues the test runs by hand, so it sees what happens in the lock's own call and what waits.
class LockSequenceTest : public ::testing::Test {
protected:
    host::LockSequence sequence{{
        .cover = [this] { log.push_back("cover"); },
        .end_page_process = [this] { log.push_back("end process"); },
        .on_database = [this](std::move_only_function<void()> step) { database.push_back(std::move(step)); },
        .end_import = [this] { log.push_back("end import"); },
        .on_main_after =
            [this](milliseconds delay, std::move_only_function<void()> step) {
                delays.push_back(delay);
                later.push_back(std::move(step));
            },
        .load_fresh_page = [this] { log.push_back("fresh page"); },
    }};
    std::function<void()> clean_up = [this] { log.push_back("clean up"); };

    static void drain(std::deque<std::move_only_function<void()>>& queue) {
        while (!queue.empty()) {
            auto step = std::move(queue.front());
            queue.pop_front();
            step();
        }
    }
    void settle() {
        drain(database);
        drain(later);
    }

    std::vector<std::string> log;
    std::vector<milliseconds> delays;
    std::deque<std::move_only_function<void()>> database, later;
};

TEST_F(LockSequenceTest, CoversAndEndsThePageInTheCallAndLoadsTheFreshPageOnlyAfterTheImportEnded) {
    sequence.lock(clean_up);
    EXPECT_EQ(log, (std::vector<std::string>{"cover", "end process", "clean up"}));
    EXPECT_TRUE(later.empty()) << "nothing waits for the main loop before the database has run";
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"cover", "end process", "clean up", "end import", "fresh page"}));
    EXPECT_EQ(delays, (std::vector<milliseconds>{milliseconds(0)}));
}

TEST_F(LockSequenceTest, AnEndedProcessIsNotEndedAgainYetEverythingElseHappens) {
    sequence.process_ended(clean_up);
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"cover", "clean up", "end import", "fresh page"}));
}

// Locks that come close together (the session locks as the user presses Ctrl+L) each cover and end
// their import, but only the last one's page loads: the earlier one would be torn down at once.
TEST_F(LockSequenceTest, OnlyTheLatestLockLoadsAPage) {
    sequence.lock(clean_up);
    sequence.lock(clean_up);
    drain(database);
    sequence.process_ended(clean_up);
    settle();
    EXPECT_EQ(std::count(log.begin(), log.end(), "cover"), 3);
    EXPECT_EQ(std::count(log.begin(), log.end(), "end import"), 3);
    EXPECT_EQ(std::count(log.begin(), log.end(), "fresh page"), 1);
    EXPECT_EQ(log.back(), "fresh page");
}

// A page whose process keeps dying before it draws is loaded ever more slowly, also after a lock
// the user asks for meanwhile; a page that draws brings the next load back to at once.
TEST_F(LockSequenceTest, APageThatKeepsDyingIsRetriedEverMoreSlowlyUntilOneDraws) {
    for (int i = 0; i < 4; ++i) {
        sequence.process_ended(clean_up);
        settle();
    }
    sequence.lock(clean_up);
    settle();
    sequence.page_drew();
    sequence.process_ended(clean_up);
    settle();
    sequence.lock(clean_up);
    settle();
    EXPECT_EQ(delays, (std::vector<milliseconds>{milliseconds(0), milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                 milliseconds(4000), milliseconds(0), milliseconds(0)}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "fresh page"), 7);
}

TEST(FreshPageDelay, AtOnceAfterOneEndingThenDoublingToHalfAMinute) {
    const std::pair<int, long> table[] = {{0, 0}, {1, 0}, {2, 1000}, {3, 2000}, {4, 4000}, {6, 16000}, {7, 30000}, {50, 30000}};
    for (auto [ends, expected] : table) EXPECT_EQ(host::fresh_page_delay(ends), milliseconds(expected)) << ends;
}

}  // namespace
