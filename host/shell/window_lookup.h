// The main window found by its label, and what it holds of its page, for every module that acts on
// the window, its view or its cover. What the window holds is reached through these functions only.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

namespace framework {
class ViewCover;
}

namespace host {

struct App;

inline constexpr const char* kMainWindow = "main";

// The web view of the main window, or null before it exists and after it closed.
WebKitWebView* main_view(App& app);

// The cover over that view (see lock/lock.h), or null when there is no main window.
framework::ViewCover* main_cover(App& app);

// The view that waits, out of the window, for the page after the next lock; null while none waits.
WebKitWebView* ready_view(App& app);

// Shows, un-minimises and focuses the main window, if there is one.
void show_main_window(App& app);

// What the window holds, for the window's own module: the page's view under its cover, shown in
// the window, and the view that waits out of it. Each is released with the window.
struct PageViews {
    std::unique_ptr<framework::ViewCover> shown;  // its widget belongs to the window's layout
    std::unique_ptr<framework::ViewCover> ready;  // its widget belongs to no container: it goes with it
    PageViews();
    ~PageViews();
    PageViews(const PageViews&) = delete;
    PageViews& operator=(const PageViews&) = delete;
};

// The window's page views, made empty on first use.
PageViews& page_views(GtkWindow* window);

// Marks the view that loads the page, whether or not it is in a window yet; only its process ending
// is a lock.
void mark_in_service(WebKitWebView* view);
bool in_service(WebKitWebView* view);

}  // namespace host
