// Hands work to the GTK main thread from any thread.
#pragma once

#include <functional>

namespace framework {

// Queues fn on the default main context; returns at once. Never call it while waiting for the
// main thread: it only queues, so holding a lock across it is fine.
void post_to_main(std::move_only_function<void()> fn);

}  // namespace framework
