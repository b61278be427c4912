// Hands work to the GTK main thread from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace framework {

// Runs fn on the main thread. From another thread it queues fn on the default main context and
// returns at once, so holding a lock across it is fine there. On the main thread, which owns that
// context, fn runs before it returns: a lock held across it must not be one fn takes.
void post_to_main(std::move_only_function<void()> fn);

// Queues fn on the default main context to run once delay has passed, behind what is ready then,
// from any thread; no delay is post_to_main.
void post_to_main_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn);

}  // namespace framework
