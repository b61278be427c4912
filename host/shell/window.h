// The one main window with the web view that shows the page.
#pragma once

#include <expected>
#include <string>

#include "shell/window_lookup.h"

namespace host {

struct App;

// Creates the window described by the first window-table entry labelled "main". The window is
// found later by that label; "window not found" when the table has none.
std::expected<void, std::string> build_main_window(App& app);

}  // namespace host
