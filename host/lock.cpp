#include "lock.h"

#include <algorithm>
#include <future>

#include "app.h"
#include "backdrop.h"
#include "framework/main_loop.h"
#include "framework/view_cover.h"
#include "store/cache_wipe.h"
#include "store/staged_files.h"
#include "window.h"

namespace host {
namespace {

constexpr guint kClipboardWaitSeconds = 3;

// The fresh pages asked for, on the main thread only.
struct FreshPages {
    std::uint64_t latest = 0;  // the lock whose fresh page is to load; an earlier one's is dropped
    int ends = 0;              // process ends since a page last drew
    guint delayed = 0;         // a fresh page waiting out its delay
};

FreshPages& fresh_pages() {
    static FreshPages pages;
    return pages;
}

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

void load_fresh_page(App& app, std::uint64_t lock) {
    auto& pages = fresh_pages();
    if (lock != pages.latest) return;
    if (WebKitWebView* view = main_view(app)) webkit_web_view_reload(view);
}

// The scheme the page follows until the user chooses one: WebKit takes it from the same settings.
bool desktop_prefers_dark() {
    auto dark_name = [](const char* theme) {
        return theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark"));
    };
    if (const char* theme = g_getenv("GTK_THEME")) return dark_name(theme);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
                 nullptr);
    const bool dark = prefer_dark || dark_name(theme);
    g_free(theme);
    return dark;
}

GdkRGBA to_gdk(backdrop::Rgb color) { return {color.red / 255.0, color.green / 255.0, color.blue / 255.0, 1.0}; }

backdrop::Rgb from_gdk(const GdkRGBA& color) {
    auto channel = [](double value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5); };
    return {channel(color.red), channel(color.green), channel(color.blue)};
}

// Staged files that writes of the ended page, already running when it ended, left behind; only
// while no import is open, since then no staged file belongs to anything.
void clear_stale_staged_files(App& app) {
    auto held = app.states.db.lock();
    if (held.poisoned() || (held->has_value() && (*held)->import_open())) return;
    if (auto dir = app.store.data_dir()) (void)store::StagedFiles::in_data_dir(*dir).clear();
}

}  // namespace

std::unique_ptr<framework::ViewCover> cover_page(App& app, WebKitWebView* view) {
    auto cover = std::make_unique<framework::ViewCover>(view);
    auto data = app.store.data_dir();
    cover->set_color(to_gdk(data ? backdrop::at_start(*data, desktop_prefers_dark()) : backdrop::kLight));
    cover->on_page_color([&app, kept = data ? backdrop::load(*data) : std::nullopt](const GdkRGBA& color) mutable {
        // A page that draws is well: the next fresh page after an ending loads at once.
        fresh_pages().ends = 0;
        const auto published = from_gdk(color);
        if (kept == published) return;
        kept = published;
        if (auto dir = app.store.data_dir()) backdrop::save(*dir, published);
    });
    cover->cover();
    return cover;
}

void lock_cleanup(App& app, std::function<void()> done) {
    // The clipboard's owner answers when it will, perhaps never: the other steps wait for it a few
    // seconds at most, and run once.
    struct Rest {
        App* app;
        std::function<void()> done;
        bool ran = false;
        guint timer = 0;
        void run() {
            if (ran) return;
            ran = true;
            if (timer) g_source_remove(timer);
            timer = 0;
            cleanup_after_clipboard(*app);
            if (done) done();
        }
    };
    auto rest = std::make_shared<Rest>(Rest{&app, std::move(done)});
    rest->timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kClipboardWaitSeconds,
        +[](gpointer data) -> gboolean {
            auto& rest = *static_cast<std::shared_ptr<Rest>*>(data);
            rest->timer = 0;
            rest->run();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Rest>(rest), [](gpointer data) { delete static_cast<std::shared_ptr<Rest>*>(data); });
    app.states.clipboard.clear_if_ours([rest](std::expected<bool, std::string>) { rest->run(); });
}

std::expected<void, store::DbError> wipe_cache(App& app) {
    auto cache = app.store.cache_dir();
    if (!cache) return std::unexpected(cache.error());
    auto data = app.store.data_dir();
    if (!data) return std::unexpected(data.error());
    return store::wipe_cache(*cache, *data);
}

namespace {

void lock_and_reload(App& app, const std::optional<std::string>& cause, std::function<void()> cleaned, bool process_gone) {
    // First what shows and what the page holds: the cover goes up with this turn's drawing, and
    // the keys, decrypted items and rendered secrets go with the process, hung or not.
    if (framework::ViewCover* cover = main_cover(app)) cover->cover();
    WebKitWebView* view = main_view(app);
    if (view && !process_gone) webkit_web_view_terminate_web_process(view);
    app.states.lock_cause.remember(cause);
    lock_cleanup(app, std::move(cleaned));

    // The import ends after the database commands the page sent before it ended, off this thread
    // (it waits for the database), and the fresh page loads only after that, so it starts clean.
    auto& pages = fresh_pages();
    const std::uint64_t lock = ++pages.latest;
    if (pages.delayed) {
        g_source_remove(pages.delayed);
        pages.delayed = 0;
    }
    const auto delay = fresh_page_delay(pages.ends);
    app.database.post([&app, lock, delay] {
        store::abort_import_on_lock(app.states.db, app.store);
        framework::post_to_main([&app, lock, delay] {
            if (delay.count() == 0) return load_fresh_page(app, lock);
            struct Pending {
                App* app;
                std::uint64_t lock;
            };
            fresh_pages().delayed = g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                +[](gpointer data) -> gboolean {
                    auto* pending = static_cast<Pending*>(data);
                    fresh_pages().delayed = 0;
                    load_fresh_page(*pending->app, pending->lock);
                    return G_SOURCE_REMOVE;
                },
                new Pending{&app, lock}, [](gpointer data) { delete static_cast<Pending*>(data); });
        });
    });
    // A stage write of the ended page may still be running on a worker and land after the clear.
    app.workers.after_earlier([&app] { app.database.post([&app] { clear_stale_staged_files(app); }); });
}

}  // namespace

void lock_now(App& app, const std::optional<std::string>& cause, std::function<void()> cleaned) {
    lock_and_reload(app, cause, std::move(cleaned), false);
}

void lock_now_and_wait(App& app, const std::optional<std::string>& cause) {
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    framework::post_to_main([&app, cause, finished] { lock_now(app, cause, [finished] { finished->set_value(); }); });
    // The clean-up is done within the clipboard's wait; a main thread that is itself stuck must not
    // hold the caller up for ever.
    (void)future.wait_for(std::chrono::seconds(kClipboardWaitSeconds + 2));
}

std::expected<void, std::string> lock_fresh_page(App& app, WebKitWebView* view, const std::optional<std::string>& cause) {
    lock_now(app, cause);
    if (!view) return std::unexpected("The window's page is gone");
    return {};
}

void page_process_ended(App& app) {
    ++fresh_pages().ends;
    // Out of WebKit's own handling of the ending, which is still under way.
    framework::post_to_main([&app] { lock_and_reload(app, std::nullopt, {}, true); });
}

std::chrono::milliseconds fresh_page_delay(int ends) {
    if (ends <= 1) return std::chrono::milliseconds(0);
    const int doublings = std::min(ends - 2, 5);
    return std::min(std::chrono::milliseconds(1000 << doublings), std::chrono::milliseconds(30'000));
}

}  // namespace host
