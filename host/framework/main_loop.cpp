#include "framework/main_loop.h"

#include <glib.h>

#include "framework/fatal.h"

namespace framework {

void post_to_main(std::move_only_function<void()> fn) {
    auto* task = new std::move_only_function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            guard_callback([data] { (*static_cast<std::move_only_function<void()>*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

void post_to_main_after(std::chrono::milliseconds delay, std::move_only_function<void()> fn) {
    if (delay.count() <= 0) return post_to_main(std::move(fn));
    using Step = std::move_only_function<void()>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            guard_callback([data] { (*static_cast<Step*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        new Step(std::move(fn)), [](gpointer data) { delete static_cast<Step*>(data); });
}

}  // namespace framework
