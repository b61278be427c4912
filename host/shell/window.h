// The one main window with the web view that shows the page.
#pragma once

#include <expected>
#include <string>

#include "shell/window_lookup.h"

namespace host {

struct App;

// Creates the main window's web view and starts loading the page before the window exists, so
// that the web view's process starts while the rest of the program does; build_main_window then
// puts it in the window. Not under automation, whose driver asks for the window's view itself.
void start_main_view(App& app);

// Creates the window described by the first window-table entry labelled "main", with the view
// start_main_view began, or a new one. The window is found later by that label; "window not
// found" when the table has none.
std::expected<void, std::string> build_main_window(App& app);

// After a lock: loads the start page in the view that waits with its content process already
// running, put in the place of the ended page's view, or, when none waits, in the page's own view.
// Always the start page: what a view last held may be the waiting view's empty document, or a
// page that never committed.
void load_fresh_page(App& app);

}  // namespace host
