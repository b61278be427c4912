#include "window.h"

#include "app_handle.h"

#include "config/asset_table.h"
#include "shell/chrome.h"
#include "framework/fatal.h"
#include "framework/view_cover.h"
#include "shell/handover.h"
#include "shell/icons.h"
#include "shell/menu.h"
#include "lock/lock.h"
#include "system/security.h"
#include "shell/test_hooks.h"

namespace host {
namespace {

// Below this the three panes of the vault browser no longer fit side by side at their narrowest.
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 500;

// A page that starts anew has not said yet what it shows, so the menu items that act on it wait.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) chrome::set_page_items({});
}

const config::WindowConfig* main_entry(const App& app) {
    for (const auto& window : app.context.config.windows) {
        if (window.label == kMainWindow) return &window;
    }
    return nullptr;
}

std::string page_origin() { return test_hooks::start_origin(config::kAppOrigin); }

std::string start_page(const config::WindowConfig& entry) { return page_origin() + "/" + entry.url; }

// A view under its cover, not yet in service: nothing watches it but what every view has.
framework::ViewCover* create_page_view(App& app) {
    framework::ViewOptions options;
    options.allow_navigation = [](const char* uri) {
        return security::is_app_url(uri) || test_hooks::extra_origin_allowed(uri);
    };
    options.automation_controlled = app.automation;
    options.developer_extras = test_hooks::developer_view();
    options.console_to_stdout = test_hooks::developer_view();
    // Only the page's own process ending is a lock; a ready view that loses its process starts
    // another one when it is put in service.
    options.on_process_ended = [&app](WebKitWebView* view) {
        if (in_service(view)) page_process_ended(app.lock);
    };
    return cover_page(app.lock, app.web.create_view(options)).release();
}

// The fresh page after a lock needs a content process, and starting one takes a good part of the
// time before the unlock screen shows. So, a while after each page has loaded, a second view starts
// its process on an empty document of the page's origin (the same site, so the process stays with
// the view), served with the page's own policy, and waits, out of the window, for the next lock.
constexpr guint kReadyViewDelayMs = 1500;

void prepare_ready_view(App& app) {
    // A driver's session lives in the one view it was given.
    if (app.automation) return;
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return;
    PageViews& views = page_views(window);
    const config::WindowConfig* entry = main_entry(app);
    if (views.ready || !entry) return;
    views.ready.reset(create_page_view(app));
    g_object_ref_sink(views.ready->widget());
    webkit_web_view_load_uri(views.ready->view(), (page_origin() + std::string(config::kEmptyPagePath)).c_str());
}

void on_page_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT_IDLE, kReadyViewDelayMs,
        +[](gpointer data) -> gboolean {
            framework::guard_callback([&] { prepare_ready_view(*static_cast<App*>(data)); });
            return G_SOURCE_REMOVE;
        },
        data, nullptr);
}

// Everything that watches the page's view, and the start page loading in it.
void put_in_service(App& app, const config::WindowConfig& entry, framework::ViewCover& cover) {
    WebKitWebView* view = cover.view();
    mark_in_service(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_page_loaded), &app);
    if (entry.file_drops) accept_file_drops(app, GTK_WIDGET(view));
    app.ipc.attach(view, entry.label);
    app.input.serve(cover);
    test_hooks::watch_view(app, view);
    webkit_web_view_load_uri(view, start_page(entry).c_str());
}

framework::ViewCover* load_main_view(App& app, const config::WindowConfig& entry) {
    framework::ViewCover* cover = create_page_view(app);
    put_in_service(app, entry, *cover);
    return cover;
}

// Puts the view that waits in the place of the ended page's view and loads the start page in it;
// false when none waits, and nothing changed.
bool show_ready_view(App& app, const config::WindowConfig& entry) {
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return false;
    PageViews& views = page_views(window);
    if (!views.shown || !views.ready) return false;
    std::unique_ptr<framework::ViewCover> ready = std::move(views.ready);
    // The ended page's colour, which may have changed since the ready view was made.
    ready->set_color(views.shown->color());
    GtkWidget* layout = gtk_widget_get_parent(views.shown->widget());
    // Where the keys went to the ended page, they go to the fresh one, also in a window that is
    // hidden or in the background now.
    GtkWidget* focus = gtk_window_get_focus(window);
    const bool focused = !focus || focus == GTK_WIDGET(views.shown->view());
    gtk_container_remove(GTK_CONTAINER(layout), views.shown->widget());
    gtk_box_pack_end(GTK_BOX(layout), ready->widget(), TRUE, TRUE, 0);
    g_object_unref(ready->widget());
    gtk_widget_show_all(ready->widget());
    // The ended page's view and cover go.
    views.shown = std::move(ready);
    put_in_service(app, entry, *views.shown);
    if (focused) gtk_widget_grab_focus(GTK_WIDGET(views.shown->view()));
    return true;
}

}  // namespace

void load_fresh_page(App& app) {
    const config::WindowConfig* entry = main_entry(app);
    if (!entry || show_ready_view(app, *entry)) return;
    if (WebKitWebView* view = main_view(app)) webkit_web_view_load_uri(view, start_page(*entry).c_str());
}

void start_main_view(App& app) {
    const config::WindowConfig* entry = main_entry(app);
    if (!entry || app.automation || app.started_view) return;
    app.started_view = load_main_view(app, *entry);
}

std::expected<void, std::string> build_main_window(App& app) {
    const config::WindowConfig* entry = main_entry(app);
    if (!entry) return std::unexpected("window not found");

    icons::install(app.context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), entry->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), entry->width, entry->height);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), entry->resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), entry->decorated);

    framework::ViewCover* cover = std::exchange(app.started_view, nullptr);
    if (!cover) cover = load_main_view(app, *entry);

    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (app.menus && app.menus->bar) {
        gtk_box_pack_start(GTK_BOX(layout), app.menus->bar, FALSE, FALSE, 0);
        gtk_window_add_accel_group(GTK_WINDOW(window), app.menus->shortcuts);
    }
    gtk_box_pack_end(GTK_BOX(layout), cover->widget(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), layout);
    page_views(GTK_WINDOW(window)).shown.reset(cover);
    app.application.add_window(entry->label, GTK_WINDOW(window));
    if (entry->visible) gtk_widget_show_all(window);
    if (entry->focused) gtk_window_present(GTK_WINDOW(window));
    return {};
}

}  // namespace host
