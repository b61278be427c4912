// The order of every lock, apart from what its steps do: what shows and what the page holds go in
// the call itself; the fresh page loads only once the import has ended, only for the latest lock,
// and ever more slowly while the page's process keeps ending before a page draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace host {

struct LockSteps {
    std::function<void()> cover;  // the cover over the view, up with this turn's drawing; the input held
    std::function<void()> end_page_process;  // the page's content process, hung or not
    // Runs step on the database thread once the commands already sent to it have run.
    std::function<void(std::move_only_function<void()>)> on_database;
    std::function<void()> end_import;  // the open import and its staged files; database thread
    // Runs step on the main thread once delay has passed (zero: as soon as the loop is free).
    std::function<void(std::chrono::milliseconds delay, std::move_only_function<void()> step)> on_main_after;
    std::function<void()> load_fresh_page;
};

// Main thread only, apart from the steps handed to the database thread.
class LockSequence {
public:
    explicit LockSequence(LockSteps steps) : steps_(std::move(steps)) {}

    // clean_up (what the host holds: clipboard, transfer, link, cache, the cause kept) runs once
    // the view is covered and the page's process ended, before anything is left to later turns.
    void lock(const std::function<void()>& clean_up) { run(false, clean_up); }
    // The page's process ended without being asked to: a lock whose process is already gone.
    void process_ended(const std::function<void()>& clean_up);
    // A page drew: the next fresh page after an ending loads at once again.
    void page_drew() { ends_ = 0; }

private:
    void run(bool process_gone, const std::function<void()>& clean_up);
    void load_if_latest(std::uint64_t lock);

    LockSteps steps_;
    std::uint64_t latest_ = 0;  // the lock whose fresh page is to load; an earlier one's is dropped
    int ends_ = 0;              // process ends since a page last drew
};

// How long a fresh page waits after the page's process ended `ends` times in a row without a page
// drawing in between: at once the first time, then doubling from a second up to half a minute, so
// a page that cannot start does not keep the machine busy.
std::chrono::milliseconds fresh_page_delay(int ends);

}  // namespace host
