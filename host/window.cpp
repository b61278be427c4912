/*
 * Builds the main window from its configuration entry and starts its page. The entry is looked up
 * before any widget exists, so the one error returned leaves nothing to undo. The web view sits
 * inside a cover, below the menu bar if there is one; the window then takes over the cover and is
 * registered with the application. IPC is attached before the page starts loading.
 */
#include "window.h"

#include "config/window_icon.h"
#include "framework/view_cover.h"
#include "handover.h"
#include "lock.h"
#include "security.h"
#include "test_hooks.h"

namespace host {
namespace {

void set_default_icon(const config::AppContext& context) {
    // The pixbuf borrows these pixels and has no function to free them, so they must stay in place
    // as long as GTK uses the icon. A row is size * 4 bytes: red, green, blue and alpha for each
    // pixel.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               config::kWindowIconSize, config::kWindowIconSize,
                                               config::kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    // GTK holds its own reference by now; this drops ours.
    g_object_unref(icon);
}

}  // namespace

std::expected<void, std::string> build_main_window(App& app) {
    const config::WindowConfig* entry = nullptr;
    for (const auto& window : app.context.config.windows) {
        if (window.label == kMainWindow) {
            entry = &window;
            break;
        }
    }
    if (!entry) return std::unexpected("window not found");

    set_default_icon(app.context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), entry->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), entry->width, entry->height);
    gtk_window_set_resizable(GTK_WINDOW(window), entry->resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), entry->decorated);

    framework::ViewOptions options;
    options.allow_navigation = [](const char* uri) {
        return security::is_app_url(uri) || test_hooks::extra_origin_allowed(uri);
    };
    options.automation_controlled = app.automation;
    options.developer_extras = test_hooks::enabled();
    options.console_to_stdout = test_hooks::enabled();
    // Holds app by reference, so app must outlive the view.
    options.on_process_ended = [&app] { page_process_ended(app); };
    WebKitWebView* view = app.web.create_view(options);
    // Ownership leaves the smart pointer here and passes to the window below, whose data entry
    // deletes the cover.
    framework::ViewCover* cover = cover_page(app, view).release();

    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (app.menus.bar) {
        gtk_box_pack_start(GTK_BOX(layout), app.menus.bar, FALSE, FALSE, 0);
        gtk_window_add_accel_group(GTK_WINDOW(window), app.menus.shortcuts);
    }
    gtk_box_pack_end(GTK_BOX(layout), cover->widget(), TRUE, TRUE, 0);
    if (entry->file_drops) accept_file_drops(app, GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), layout);
    g_object_set_data(G_OBJECT(window), "bryndlemar-view", view);
    g_object_set_data_full(G_OBJECT(window), "bryndlemar-cover", cover,
                           [](gpointer data) { delete static_cast<framework::ViewCover*>(data); });
    app.application.add_window(entry->label, GTK_WINDOW(window));

    app.ipc.attach(view, entry->label);

    test_hooks::watch_view(app, view);
    std::string start = test_hooks::start_origin(config::kAppOrigin) + "/" + entry->url;
    webkit_web_view_load_uri(view, start.c_str());
    if (entry->visible) gtk_widget_show_all(window);
    if (entry->focused) gtk_window_present(GTK_WINDOW(window));
    return {};
}

}  // namespace host
