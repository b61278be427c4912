// The menu bar of the main window and the tray icon. Every choice but quitting becomes the event
// "desktop-menu" with the item's id; the page decides what it means.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <string>
#include <string_view>

namespace host {

struct App;

namespace menu {

struct MenuBar {
    GtkWidget* bar = nullptr;          // packed above the page by the main window
    GtkAccelGroup* shortcuts = nullptr;  // attached to the main window
};

MenuBar build(App& app);

// Quits for "quit", sends one of the forwarded ids to the page, ignores anything else.
void forward(App& app, std::string_view id);

std::expected<void, std::string> install_tray(App& app);

// The tray menu's items: show, lock now, quit.
void handle_tray_menu(App& app, std::string_view id);

// The menu item with that id, for test builds that drive the menus; null when there is none.
GtkWidget* find_item(std::string_view id);

}  // namespace menu

// The application's menu-event handler.
void handle_menu_event(App& app, std::string_view id);

}  // namespace host
