// Hands work to the GTK main thread from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace framework {

// Queues fn on the default main context; returns at once. Never call it while waiting for the
// main thread: it only queues, so holding a lock across it is fine.
void post_to_main(std::move_only_function<void()> fn);

// Queues fn on the default main context to run once delay has passed, behind what is ready then;
// no delay is post_to_main.
void post_to_main_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn);

}  // namespace framework
