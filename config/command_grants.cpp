/*
 * Builds a sorted table of the commands a page may call and answers lookups against it.
 * CommandGrants::resolve collects keys from the program's manifest and from the core areas, ties
 * them to the same grant for the main window, and sorts them. allows then finds a key by binary
 * search and tests where the call came from. Whatever is not in the table is refused, so a new
 * command has to reach one of the two sources before a page can use it.
 */
#include "config/command_grants.h"

#include <fnmatch.h>

#include <algorithm>

namespace config {
namespace {

struct CoreArea {
    std::string_view area;
    std::vector<std::string_view> default_set;  // read-only commands
};

// The framework's core areas and their default (read-only) sets.
const std::vector<CoreArea>& core_default_sets() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<CoreArea> areas = {
        {"app", {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
                 "supports_multiple_windows", "framework_version"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                  "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                  "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                  "is_checked", "set_checked", "set_icon"}},
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                  "is_absolute"}},
        {"resources", {"close"}},
        {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                  "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                  "set_show_menu_on_left_click"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                    "internal_toggle_maximize"}},
    };
    return areas;
}

// Used for permission identifiers only; the command itself keeps its underscores. db_open is
// allowed by "allow-db-open", but the page's key is still "db_open".
std::string hyphenated(std::string_view command) {
    std::string text(command);
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

}  // namespace

// Gives two permissions per command, 96 for the 48 commands. The allow one has an empty deny list
// and the deny one an empty allow list.
std::vector<Permission> program_manifest() {
    std::vector<Permission> permissions;
    for (auto command : kProgramCommands) {
        permissions.push_back({"allow-" + hyphenated(command), {std::string(command)}, {}});
        permissions.push_back({"deny-" + hyphenated(command), {}, {std::string(command)}});
    }
    return permissions;
}

CommandGrants CommandGrants::resolve() {
    // One grant is copied into all the entries: local content only, and a window labelled "main".
    const Grant main_window{true, {"main"}};
    CommandGrants grants;
    // The main window is granted every allow- permission of the program and the core default set.
    for (const auto& permission : program_manifest()) {
        // The deny permissions grant nothing and leave no entry; refusal comes from a key being
        // absent.
        if (!permission.identifier.starts_with("allow-")) continue;
        for (const auto& command : permission.allow) grants.entries_.push_back({command, main_window});
    }
    for (const auto& area : core_default_sets()) {
        for (auto command : area.default_set) {
            // Core keys carry their area, as in "plugin:window|title", which keeps equal names
            // apart: menu and tray both have set_icon. The program's own commands have no prefix.
            grants.entries_.push_back({"plugin:" + std::string(area.area) + "|" + std::string(command), main_window});
        }
    }
    // allows searches by halving, so the sort must follow the last push_back; without it, granted
    // keys could be refused.
    std::sort(grants.entries_.begin(), grants.entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return grants;
}

// The tests run in turn: exact key, origin of the page, window label. The first failure refuses
// the call. Only the first entry with the key is read, so two grants for one key would not add up.
bool CommandGrants::allows(std::string_view key, std::string_view window_label, bool local) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& entry, std::string_view k) { return entry.key < k; });
    if (it == entries_.end() || it->key != key) return false;
    if (it->grant.local_only && !local) return false;
    // fnmatch needs text ending in a zero byte, which a string_view does not promise, hence the
    // copy.
    const std::string label(window_label);
    // fnmatch returns 0 for a match. "main" has no wildcard and matches that label alone, while an
    // empty pattern list matches no window.
    return std::any_of(it->grant.window_patterns.begin(), it->grant.window_patterns.end(),
                       [&](const std::string& pattern) { return fnmatch(pattern.c_str(), label.c_str(), 0) == 0; });
}

// Returns copies in sorted order, so the "plugin:" keys stand between "open_saved_website" and
// "print_page".
std::vector<std::string> CommandGrants::keys() const {
    std::vector<std::string> keys;
    for (const auto& entry : entries_) keys.push_back(entry.key);
    return keys;
}

}  // namespace config
