// Finding the main window's view and cover by the window's label, for every module that acts on
// them; apart from window.cpp so the modules' tests need none of the window's building.
#include "framework/view_cover.h"
#include "shell/window.h"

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

}  // namespace host
