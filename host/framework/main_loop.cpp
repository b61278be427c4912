#include "framework/main_loop.h"

#include <glib.h>

#include "framework/fatal.h"

namespace framework {
namespace {

using Step = std::move_only_function<void()>;

void queue_on_main(GSource* source, Step fn) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            guard_callback([data] { (*static_cast<Step*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        new Step(std::move(fn)), [](gpointer data) { delete static_cast<Step*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace

void post_to_main(Step fn) {
    // Not g_main_context_invoke: while no loop runs, it takes the context and runs fn on the
    // calling thread, which may be a worker touching GTK.
    if (g_main_context_is_owner(nullptr)) {
        guard_callback([&fn] { fn(); });
        return;
    }
    queue_on_main(g_idle_source_new(), std::move(fn));
}

void post_to_main_after(std::chrono::milliseconds delay, Step fn) {
    queue_on_main(delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count())) : g_idle_source_new(),
                  std::move(fn));
}

}  // namespace framework
