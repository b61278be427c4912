// The window's own parts that follow the page: which menu items can act on what it shows, and the
// light or dark look of the title bar, the menus and the file chooser.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

namespace host::chrome {

// Menu items that act only on what the page shows (an open vault, a selected item).
bool is_page_item(std::string_view id);

// Takes such an item under the page's control; it starts greyed out. Main thread.
void add_page_item(std::string_view id, GtkWidget* item);

// Turns on the page items named and greys out the others; names that are not page items are
// ignored. An empty list greys them all out, as fits a page that has only just started.
void set_page_items(const std::vector<std::string>& enabled);

// "system", "light" or "dark": GTK's dark preference, which the title bar, the menus and the file
// chooser follow. "system" gives the choice back to the desktop's settings. False for other texts.
bool set_appearance(std::string_view appearance);

}  // namespace host::chrome
