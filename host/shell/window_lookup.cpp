// Apart from window.cpp, so that the modules' tests need none of the window's building.
#include "window_lookup.h"

#include "app_handle.h"
#include "framework/view_cover.h"

namespace host {
namespace {

constexpr const char* kPageViewsKey = "bryndlemar-page-views";
constexpr const char* kInServiceKey = "bryndlemar-in-service";

// Null covers two cases, no main window and a window that page_views has not yet been called on,
// so callers test one pointer. Looking up never creates the struct.
PageViews* held_page_views(App& app) {
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return nullptr;
    return static_cast<PageViews*>(g_object_get_data(G_OBJECT(window), kPageViewsKey));
}

}  // namespace

PageViews::PageViews() = default;

PageViews::~PageViews() {
    if (!ready) return;
    // The widget pointer is read before reset, because the cover that hands it out is gone
    // afterwards. No container holds this widget, so it is destroyed here and the reference kept
    // on it dropped.
    GtkWidget* widget = ready->widget();
    ready.reset();
    gtk_widget_destroy(widget);
    g_object_unref(widget);
}

PageViews& page_views(GtkWindow* window) {
    if (auto* views = static_cast<PageViews*>(g_object_get_data(G_OBJECT(window), kPageViewsKey))) return *views;
    auto* views = new PageViews;
    // From here the window owns the struct: GObject runs this deleter when the window is
    // finalized, so the reference returned must not outlive it.
    g_object_set_data_full(G_OBJECT(window), kPageViewsKey, views,
                           [](gpointer data) { delete static_cast<PageViews*>(data); });
    return *views;
}

WebKitWebView* main_view(App& app) {
    PageViews* views = held_page_views(app);
    return views && views->shown ? views->shown->view() : nullptr;
}

framework::ViewCover* main_cover(App& app) {
    PageViews* views = held_page_views(app);
    return views ? views->shown.get() : nullptr;
}

WebKitWebView* ready_view(App& app) {
    PageViews* views = held_page_views(app);
    return views && views->ready ? views->ready->view() : nullptr;
}

// The mark sits on the view itself, not in PageViews, so it can be set before a window exists.
void mark_in_service(WebKitWebView* view) { g_object_set_data(G_OBJECT(view), kInServiceKey, GINT_TO_POINTER(1)); }

bool in_service(WebKitWebView* view) { return g_object_get_data(G_OBJECT(view), kInServiceKey) != nullptr; }

void show_main_window(App& app) {
    GtkWindow* window = app.application.window(kMainWindow);
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

}  // namespace host
