#include "sequence.h"

#include <algorithm>

namespace host {

void LockSequence::process_ended(const std::function<void()>& clean_up) {
    ++ends_;
    run(true, clean_up);
}

void LockSequence::run(bool process_gone, const std::function<void()>& clean_up) {
    steps_.cover();
    if (!process_gone) steps_.end_page_process();
    if (clean_up) clean_up();

    // The import ends after the database commands the page sent before it ended, and the fresh page
    // loads only after that, so it starts clean.
    const std::uint64_t lock = ++latest_;
    const auto delay = fresh_page_delay(ends_);
    steps_.on_database([this, lock, delay] {
        steps_.end_import();
        steps_.on_main_after(delay, [this, lock] { load_if_latest(lock); });
    });
}

void LockSequence::load_if_latest(std::uint64_t lock) {
    if (lock == latest_) steps_.load_fresh_page();
}

std::chrono::milliseconds fresh_page_delay(int ends) {
    if (ends <= 1) return std::chrono::milliseconds(0);
    const int doublings = std::min(ends - 2, 5);
    return std::min(std::chrono::milliseconds(1000 << doublings), std::chrono::milliseconds(30'000));
}

}  // namespace host
