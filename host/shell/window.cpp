#include "window.h"

#include "app_handle.h"

#include "shell/chrome.h"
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

// The view with everything that watches it, loading the start page; its cover holds it.
framework::ViewCover* load_main_view(App& app, const config::WindowConfig& entry) {
    framework::ViewOptions options;
    options.allow_navigation = [](const char* uri) {
        return security::is_app_url(uri) || test_hooks::extra_origin_allowed(uri);
    };
    options.automation_controlled = app.automation;
    options.developer_extras = test_hooks::developer_view();
    options.console_to_stdout = test_hooks::developer_view();
    options.on_process_ended = [&app] { page_process_ended(app.lock); };
    WebKitWebView* view = app.web.create_view(options);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    framework::ViewCover* cover = cover_page(app.lock, view).release();
    if (entry.file_drops) accept_file_drops(app, GTK_WIDGET(view));
    app.ipc.attach(view, entry.label);
    test_hooks::watch_view(app, view);
    std::string start = test_hooks::start_origin(config::kAppOrigin) + "/" + entry.url;
    webkit_web_view_load_uri(view, start.c_str());
    return cover;
}

}  // namespace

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
    g_object_set_data(G_OBJECT(window), "bryndlemar-view", cover->view());
    g_object_set_data_full(G_OBJECT(window), "bryndlemar-cover", cover,
                           [](gpointer data) { delete static_cast<framework::ViewCover*>(data); });
    app.application.add_window(entry->label, GTK_WINDOW(window));
    if (entry->visible) gtk_widget_show_all(window);
    if (entry->focused) gtk_window_present(GTK_WINDOW(window));
    return {};
}

}  // namespace host
