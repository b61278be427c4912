// Hands work to the GTK main thread from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace framework {

// Runs fn on the main thread. On the thread running the main loop (the owner of the default main
// context), fn runs before it returns: a lock held across it must not be one fn takes. Anywhere
// else, and while no loop runs, it queues fn for the loop and returns at once, so holding a lock
// across it is fine there.
void post_to_main(std::move_only_function<void()> fn);

// Queues fn on the default main context to run once delay has passed, behind what is ready then,
// from any thread. It never runs fn before it returns, not even on the loop's thread with no delay.
void post_to_main_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn);

}  // namespace framework
