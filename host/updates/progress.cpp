#include "updates/progress.h"

namespace host::updates {

ProgressWatch::ProgressWatch(ProgressLimits limits, Clock::time_point start) : limits_(limits), start_(start) {
    marks_.emplace_back(start, 0);
}

bool ProgressWatch::keeps_up(std::uint64_t received, Clock::time_point now) {
    if (limits_.deadline.count() > 0 && now - start_ >= limits_.deadline) return false;
    if (limits_.min_bytes == 0 || limits_.window.count() <= 0) return true;

    if (now - marks_.back().first >= limits_.window / 16) marks_.emplace_back(now, received);
    // The newest mark a whole window old is where the window to judge starts; older ones are done with.
    const Clock::time_point window_start = now - limits_.window;
    while (marks_.size() > 1 && marks_[1].first <= window_start) marks_.pop_front();
    if (marks_.front().first > window_start) return true;  // not a whole window yet
    return received - marks_.front().second >= limits_.min_bytes;
}

}  // namespace host::updates
