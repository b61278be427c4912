// The one main window with the web view that shows the page.
#pragma once

#include <expected>
#include <string>

#include "app_handle.h"

namespace framework {
class ViewCover;
}

namespace host {

inline constexpr const char* kMainWindow = "main";

// Creates the window described by the first window-table entry labelled "main". The window is
// found later by that label; "window not found" when the table has none.
std::expected<void, std::string> build_main_window(App& app);

// The web view of the main window, or null before it exists and after it closed.
WebKitWebView* main_view(App& app);

// The cover over that view (see lock.h), or null when there is no main window.
framework::ViewCover* main_cover(App& app);

}  // namespace host
