// The rule a package download must keep to: real progress in every window of time, and an end
// within a deadline. A server that trickles or never finishes is given up on rather than waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace host::updates {

struct ProgressLimits {
    std::uint64_t min_bytes = 0;  // at least this much in every window; 0: no such rule
    std::chrono::milliseconds window{0};
    std::chrono::milliseconds deadline{0};  // the whole transfer; 0: none
};

// The limits of a package download: under 32 KiB in any minute, or over half an hour, is no download.
inline constexpr ProgressLimits kPackageProgress{32 * 1024, std::chrono::minutes(1), std::chrono::minutes(30)};

class ProgressWatch {
public:
    using Clock = std::chrono::steady_clock;

    ProgressWatch(ProgressLimits limits, Clock::time_point start);

    // Hears the bytes received so far; false once the download broke the limits.
    bool keeps_up(std::uint64_t received, Clock::time_point now);

private:
    ProgressLimits limits_;
    Clock::time_point start_;
    // (time, bytes received by then), oldest first; one mark a sixteenth of a window apart at most,
    // the oldest at or before a window ago.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> marks_;
};

}  // namespace host::updates
