#include "chrome.h"

#include <algorithm>
#include <array>
#include <map>

namespace host::chrome {
namespace {

constexpr std::array<std::string_view, 6> kPageItems = {"lock",          "print",  "copy-username",
                                                      "copy-password", "search", "shortcuts"};

constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// Menus live as long as the program, so the widgets stay valid.
std::map<std::string, GtkWidget*, std::less<>>& page_items() {
    static std::map<std::string, GtkWidget*, std::less<>> items;
    return items;
}

}  // namespace

bool is_page_item(std::string_view id) { return std::find(kPageItems.begin(), kPageItems.end(), id) != kPageItems.end(); }

void add_page_item(std::string_view id, GtkWidget* item) {
    if (!is_page_item(id)) return;
    gtk_widget_set_sensitive(item, FALSE);
    page_items()[std::string(id)] = item;
}

void set_page_items(const std::vector<std::string>& enabled) {
    for (auto& [id, item] : page_items()) {
        gtk_widget_set_sensitive(item, std::find(enabled.begin(), enabled.end(), id) != enabled.end());
    }
}

bool set_appearance(std::string_view appearance) {
    if (appearance != "system" && appearance != "light" && appearance != "dark") return false;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    // Every fresh page tells its appearance again, and GTK restyles the whole window at each
    // setting of the property, to the same value too: about 70 ms of the main thread while the
    // page after a lock starts. Only a change is passed on; the program starts with the system's.
    static std::string applied = "system";
    if (appearance == applied) return true;
    applied = appearance;
    if (appearance == "system") {
        gtk_settings_reset_property(settings, kPreferDark);
    } else {
        g_object_set(settings, kPreferDark, appearance == "dark" ? TRUE : FALSE, nullptr);
    }
    return true;
}

}  // namespace host::chrome
