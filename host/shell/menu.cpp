#include "menu.h"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "app_handle.h"
#include "shell/chrome.h"
#include "config/window_icon.h"
#include "lock/lock.h"
#include "system/security.h"
#include "shell/window_lookup.h"

namespace host::menu {
namespace {

constexpr std::array<std::string_view, 14> kForwarded = {
    "import",    "receive", "lock",   "print",        "settings",     "copy-username", "copy-password",
    "search",    "shortcuts", "guides", "guide-install", "guide-remove", "limits",        "updates",
};

// Items by id, so test builds can drive them; menus live as long as the program.
std::map<std::string, GtkWidget*, std::less<>>& items() {
    static std::map<std::string, GtkWidget*, std::less<>> by_id;
    return by_id;
}

struct Handler {
    App* app;
    std::string id;
    bool tray;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* handler = static_cast<Handler*>(data);
    // Both handlers see every choice; their ids do not overlap, so each choice acts once.
    handle_menu_event(*handler->app, handler->id);
    handle_tray_menu(*handler->app, handler->id);
}

// Who acts on an item's key: the menu (the window's accelerator), or the page, with the menu only
// showing the key beside the label.
enum class KeyOwner { menu, page };

// The label marks its access key with an underscore.
GtkWidget* menu_item(App& app, std::string_view id, const char* label, const char* accelerator,
                     GtkAccelGroup* shortcuts, KeyOwner owner = KeyOwner::menu) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    chrome::add_page_item(id, item);
    if (accelerator) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(accelerator, &key, &modifiers);
        if (owner == KeyOwner::menu) {
            gtk_widget_add_accelerator(item, "activate", shortcuts, key, modifiers, GTK_ACCEL_VISIBLE);
        } else {
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, modifiers);
        }
    }
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Handler{&app, std::string(id), false},
                          [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags{});
    items()[std::string(id)] = item;
    return item;
}

// The standard editing items act on the page's own text; their shortcuts stay the page's.
GtkWidget* editing_item(App& app, const char* label, const char* shown_accelerator, const char* command) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    if (shown_accelerator) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(shown_accelerator, &key, &modifiers);
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, modifiers);
    }
    struct Editing {
        App* app;
        const char* command;
    };
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* editing = static_cast<Editing*>(data);
                              if (WebKitWebView* view = main_view(*editing->app)) {
                                  webkit_web_view_execute_editing_command(view, editing->command);
                              }
                          }),
                          new Editing{&app, command}, [](gpointer data, GClosure*) { delete static_cast<Editing*>(data); },
                          GConnectFlags{});
    return item;
}

GtkWidget* submenu(GtkWidget* bar, const char* label, std::initializer_list<GtkWidget*> entries) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget* menu = gtk_menu_new();
    for (GtkWidget* entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return top;
}

GtkWidget* separator() { return gtk_separator_menu_item_new(); }

// AppIndicator takes its icon as a file: the window icon, written where only this user reads.
std::optional<std::filesystem::path> write_tray_icon(const config::AppContext& context) {
    const char* runtime = g_get_user_runtime_dir();
    if (!runtime || !*runtime) return std::nullopt;
    auto dir = std::filesystem::path(runtime) / "app.bryndlemar";
    if (!security::make_private_tree(dir)) return std::nullopt;
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               config::kWindowIconSize, config::kWindowIconSize,
                                               config::kWindowIconSize * 4, nullptr, nullptr);
    gchar* png = nullptr;
    gsize size = 0;
    gboolean encoded = gdk_pixbuf_save_to_buffer(icon, &png, &size, "png", nullptr, nullptr);
    g_object_unref(icon);
    if (!encoded) return std::nullopt;
    // A new file renamed into place: 0600 even where an older, looser one stood.
    auto file = dir / "bryndlemar-tray.png";
    gboolean saved = g_file_set_contents_full(file.c_str(), png, static_cast<gssize>(size),
                                              G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
    g_free(png);
    if (!saved) return std::nullopt;
    return file;
}

}  // namespace

MenuBar build(App& app) {
    MenuBar menus;
    menus.shortcuts = gtk_accel_group_new();
    menus.bar = gtk_menu_bar_new();
    auto* keys = menus.shortcuts;
    // Each menu's access keys are its own: a letter two items share only moves the highlight.
    submenu(menus.bar, "_File",
            {menu_item(app, "import", "_Import from your phone backup\u2026", nullptr, keys),
             menu_item(app, "receive", "_Receive from your phone\u2026", nullptr, keys), separator(),
             menu_item(app, "lock", "_Lock", "<Primary>l", keys), menu_item(app, "print", "_Print\u2026", "<Primary>p", keys),
             separator(), menu_item(app, "settings", "_Settings\u2026", "<Primary>comma", keys), separator(),
             menu_item(app, "quit", "_Quit Bryndlemar", "<Primary>q", keys)});
    submenu(menus.bar, "_Edit",
            {editing_item(app, "_Undo", "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO),
             editing_item(app, "_Redo", "<Primary><Shift>z", WEBKIT_EDITING_COMMAND_REDO), separator(),
             editing_item(app, "Cu_t", "<Primary>x", WEBKIT_EDITING_COMMAND_CUT),
             editing_item(app, "_Copy", "<Primary>c", WEBKIT_EDITING_COMMAND_COPY),
             editing_item(app, "_Paste", "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE),
             editing_item(app, "Select _All", "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL), separator(),
             menu_item(app, "copy-username", "Copy user_name", nullptr, keys),
             menu_item(app, "copy-password", "Copy pass_word", "<Primary><Shift>c", keys)});
    submenu(menus.bar, "_View",
            {menu_item(app, "search", "_Search", "<Primary>f", keys),
             // The page's Ctrl+/ shows the list and hides it again; as an accelerator the key
             // would only ever show it, and Ctrl+? (the same key with Shift) would still toggle.
             menu_item(app, "shortcuts", "_Keyboard shortcuts", "<Primary>slash", keys, KeyOwner::page)});
    submenu(menus.bar, "_Help",
            {menu_item(app, "guides", "_Guides", nullptr, keys),
             menu_item(app, "guide-install", "_Using Bryndlemar on a computer", nullptr, keys),
             menu_item(app, "guide-remove", "_Remove Bryndlemar from this computer", nullptr, keys),
             menu_item(app, "limits", "_What Bryndlemar can and can't do", nullptr, keys), separator(),
             menu_item(app, "updates", "_Check for updates\u2026", nullptr, keys)});
    return menus;
}

void forward(App& app, std::string_view id) {
    if (id == "quit") {
        app.application.quit();
        return;
    }
    for (auto forwarded : kForwarded) {
        if (id == forwarded) {
            app.ipc.emit("desktop-menu", nlohmann::json(id).dump());
            // The user's own lock names no cause; the host carries it out, page or no page.
            if (id == "lock") lock_now(app.lock, std::nullopt);
            return;
        }
    }
}

std::expected<void, std::string> install_tray(App& app) {
    GtkWidget* tray_menu = gtk_menu_new();
    for (auto [id, label] : {std::pair{"tray-show", "_Show Bryndlemar"}, std::pair{"tray-lock", "_Lock now"},
                             std::pair{"tray-quit", "_Quit"}}) {
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), menu_item(app, id, label, nullptr, nullptr));
    }
    gtk_widget_show_all(tray_menu);

    AppIndicator* indicator = app_indicator_new("app.bryndlemar", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return std::unexpected("the tray icon could not be created");
    if (auto icon = write_tray_icon(app.context)) {
        app_indicator_set_icon_theme_path(indicator, icon->parent_path().c_str());
        app_indicator_set_icon_full(indicator, icon->stem().c_str(), "Bryndlemar");
    }
    app_indicator_set_title(indicator, "Bryndlemar");
    app_indicator_set_menu(indicator, GTK_MENU(tray_menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator stays registered for the life of the program.
    return {};
}

void handle_tray_menu(App& app, std::string_view id) {
    if (id == "tray-show") {
        show_main_window(app);
    } else if (id == "tray-lock") {
        app.ipc.emit("desktop-menu", nlohmann::json("lock").dump());
        lock_now(app.lock, std::nullopt);
    } else if (id == "tray-quit") {
        app.application.quit();
    }
}

GtkWidget* find_item(std::string_view id) {
    auto it = items().find(id);
    return it == items().end() ? nullptr : it->second;
}

}  // namespace host::menu

namespace host {

void handle_menu_event(App& app, std::string_view id) { menu::forward(app, id); }

}  // namespace host
