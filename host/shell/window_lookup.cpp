// Apart from window.cpp, so that the modules' tests need none of the window's building.
#include "window_lookup.h"

#include "app_handle.h"
#include "framework/view_cover.h"

namespace host {

WebKitWebView* main_view(App& app) {
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return nullptr;
    return WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(window), "bryndlemar-view"));
}

framework::ViewCover* main_cover(App& app) {
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return nullptr;
    return static_cast<framework::ViewCover*>(g_object_get_data(G_OBJECT(window), "bryndlemar-cover"));
}

WebKitWebView* ready_view(App& app) {
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return nullptr;
    auto* ready = static_cast<framework::ViewCover*>(g_object_get_data(G_OBJECT(window), "bryndlemar-ready"));
    return ready ? ready->view() : nullptr;
}

void show_main_window(App& app) {
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

}  // namespace host
