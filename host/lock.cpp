#include "lock.h"

#include <chrono>
#include <future>

#include "app.h"
#include "framework/main_loop.h"
#include "store/cache_wipe.h"

namespace host {
namespace {

// The steps after the clipboard; none holds a lock while the next one is taken.
void cleanup_after_clipboard(App& app) {
    std::shared_ptr<transfer::Receiver> receiver;
    {
        auto held = app.states.transfer.lock();
        if (!held.poisoned()) receiver = *held;
    }
    if (receiver) receiver->suspend();
    if (auto link = app.states.link.take()) link->close();
    (void)wipe_cache(app);
}

}  // namespace

void lock_cleanup(App& app, std::function<void()> done) {
    app.states.clipboard.clear_if_ours([&app, done = std::move(done)](std::expected<bool, std::string>) {
        cleanup_after_clipboard(app);
        if (done) done();
    });
}

void lock_cleanup_and_wait(App& app) {
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    framework::post_to_main([&app, finished] { lock_cleanup(app, [finished] { finished->set_value(); }); });
    // A clipboard owner that never answers must not keep the lock from reaching the page.
    if (future.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) cleanup_after_clipboard(app);
}

std::expected<void, store::DbError> wipe_cache(App& app) {
    auto cache = app.store.cache_dir();
    if (!cache) return std::unexpected(cache.error());
    auto data = app.store.data_dir();
    if (!data) return std::unexpected(data.error());
    return store::wipe_cache(*cache, *data);
}

std::expected<void, std::string> lock_fresh_page(App& app, WebKitWebView* view, const std::optional<std::string>& cause) {
    lock_cleanup(app);
    // Waits for a database command in flight (none of them waits for this thread), ends an open
    // import and clears the staged files.
    store::abort_import_on_lock(app.states.db, app.store);
    app.states.lock_cause.remember(cause);
    if (!view) return std::unexpected("The window's page is gone");
    // Nothing of the unlocked page survives its process: keys, decrypted items, rendered secrets.
    webkit_web_view_terminate_web_process(view);
    webkit_web_view_reload(view);
    return {};
}

}  // namespace host
