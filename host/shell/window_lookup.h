// The main window found by its label, for every module that acts on it, its view or its cover.
#pragma once

#include <webkit2/webkit2.h>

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

}  // namespace host
