#include "lock.h"

#include <algorithm>
#include <future>

#include "lock/backdrop.h"
#include "framework/fatal.h"
#include "framework/main_loop.h"
#include "framework/view_cover.h"
#include "lock/sequence.h"
#include "store/cache_wipe.h"
#include "store/staged_files.h"

namespace host {
namespace {

constexpr guint kClipboardWaitSeconds = 3;

LockSequence& lock_sequence(LockScope& scope);

// The steps after the clipboard; none holds a lock while the next one is taken.
void cleanup_after_clipboard(LockScope& scope) {
    std::shared_ptr<transfer::Receiver> receiver;
    {
        auto held = scope.transfer.lock();
        if (!held.poisoned()) receiver = *held;
    }
    if (receiver) receiver->suspend();
    if (auto link = scope.link.take()) link->close();
    (void)wipe_cache(scope);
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
void clear_stale_staged_files(LockScope& scope) {
    auto held = scope.db.lock();
    if (held.poisoned() || (held->has_value() && (*held)->import_open())) return;
    if (auto dir = scope.store.data_dir()) (void)store::StagedFiles::in_data_dir(*dir).clear();
}

}  // namespace

std::unique_ptr<framework::ViewCover> cover_page(LockScope& scope, WebKitWebView* view) {
    auto cover = std::make_unique<framework::ViewCover>(view);
    auto data = scope.store.data_dir();
    cover->set_color(to_gdk(data ? backdrop::at_start(*data, desktop_prefers_dark()) : backdrop::kLight));
    cover->on_page_color([&scope, kept = data ? backdrop::load(*data) : std::nullopt](const GdkRGBA& color) mutable {
        // A page that draws is well: the next fresh page after an ending loads at once.
        lock_sequence(scope).page_drew();
        const auto published = from_gdk(color);
        if (kept == published) return;
        kept = published;
        if (auto dir = scope.store.data_dir()) backdrop::save(*dir, published);
    });
    cover->cover();
    return cover;
}

void lock_cleanup(LockScope& scope, std::function<void()> done) {
    // The clipboard's owner answers when it will, perhaps never: the other steps wait for it a few
    // seconds at most, and run once.
    struct Rest {
        LockScope* scope;
        std::function<void()> done;
        bool ran = false;
        guint timer = 0;
        void run() {
            if (ran) return;
            ran = true;
            if (timer) g_source_remove(timer);
            timer = 0;
            cleanup_after_clipboard(*scope);
            if (done) done();
        }
    };
    auto rest = std::make_shared<Rest>(Rest{&scope, std::move(done)});
    rest->timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kClipboardWaitSeconds,
        +[](gpointer data) -> gboolean {
            auto& rest = *static_cast<std::shared_ptr<Rest>*>(data);
            rest->timer = 0;
            rest->run();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Rest>(rest), [](gpointer data) { delete static_cast<std::shared_ptr<Rest>*>(data); });
    scope.clipboard.clear_if_ours([rest](std::expected<bool, std::string>) { rest->run(); });
}

std::expected<void, store::DbError> wipe_cache(LockScope& scope) {
    auto cache = scope.store.cache_dir();
    if (!cache) return std::unexpected(cache.error());
    auto data = scope.store.data_dir();
    if (!data) return std::unexpected(data.error());
    return store::wipe_cache(*cache, *data);
}

namespace {

void clean_up_host(LockScope& scope, const std::optional<std::string>& cause, std::function<void()> cleaned) {
    scope.cause.remember(cause);
    lock_cleanup(scope, std::move(cleaned));
    // A stage write of the ended page may still be running on a worker and land after the import's
    // end, which the sequence has already handed to the database thread.
    scope.workers.after_earlier([&scope] { scope.database.post([&scope] { clear_stale_staged_files(scope); }); });
}

// One for the process, as there is one page.
LockSequence& lock_sequence(LockScope& scope) {
    static LockSequence sequence({
        .cover =
            [&scope] {
                if (framework::ViewCover* cover = scope.cover()) cover->cover();
                if (scope.hold_input) scope.hold_input();
            },
        .end_page_process =
            [&scope] {
                if (WebKitWebView* view = scope.view()) webkit_web_view_terminate_web_process(view);
            },
        .on_database = [&scope](std::move_only_function<void()> step) { scope.database.post(std::move(step)); },
        .end_import = [&scope] { store::abort_import_on_lock(scope.db, scope.store); },
        .on_main_after = framework::post_to_main_after,
        .load_fresh_page =
            [&scope] {
                if (scope.load_fresh_page) scope.load_fresh_page();
            },
    });
    return sequence;
}

}  // namespace

void lock_now(LockScope& scope, const std::optional<std::string>& cause, std::function<void()> cleaned) {
    lock_sequence(scope).lock([&] { clean_up_host(scope, cause, std::move(cleaned)); });
}

void lock_now_and_wait(LockScope& scope, const std::optional<std::string>& cause) {
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    framework::post_to_main([&scope, cause, finished] { lock_now(scope, cause, [finished] { finished->set_value(); }); });
    // The clean-up is done within the clipboard's wait; a main thread that is itself stuck must not
    // hold the caller up for ever.
    (void)future.wait_for(std::chrono::seconds(kClipboardWaitSeconds + 2));
}

std::expected<void, std::string> lock_fresh_page(LockScope& scope, WebKitWebView* view, const std::optional<std::string>& cause) {
    lock_now(scope, cause);
    if (!view) return std::unexpected("The window's page is gone");
    return {};
}

void page_process_ended(LockScope& scope) {
    // Nobody asked for this lock, so the unlock screen names no cause.
    lock_sequence(scope).process_ended([&scope] { clean_up_host(scope, std::nullopt, {}); });
}

}  // namespace host
