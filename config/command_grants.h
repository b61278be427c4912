// Which command keys the page may call, and from where: the program's own 48 commands and the
// framework's read-only core commands, each granted to the window labelled "main" for the app's
// own content only. Resolved once from the permission manifests when the context is built.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace config {

inline constexpr std::array<std::string_view, 48> kProgramCommands = {
    "cache_wipe",           "clipboard_clear_if_ours", "clipboard_write_secret", "db_all",
    "db_close",             "db_exec",                 "db_first",               "db_import_abort",
    "db_import_begin",      "db_import_commit",        "db_open",                "db_run",
    "db_run_batch",
    "db_transaction",       "import_delete_picked",    "import_forget",          "import_pick",
    "import_picked",        "import_read",             "import_stage_delete",    "import_stage_hash",
    "import_stage_write",   "link_close",              "link_listen",            "link_refuse",
    "link_send",
    "lock_cause_take",      "lock_fresh_page",         "menu_set_enabled",       "open_saved_website",
    "print_page",
    "sync_folder_check",    "sync_folder_copy_out",    "sync_folder_digest",     "sync_folder_forget",
    "sync_folder_list",     "sync_folder_pick",        "sync_folder_read",       "sync_folder_read_bytes",
    "transfer_cancel",      "transfer_confirm",        "transfer_finish",        "transfer_open_received",
    "transfer_start",       "transfer_state",          "update_check",           "update_install",
    "window_set_appearance",
};

struct Permission {
    std::string identifier;  // "allow-db-open"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// The program's own manifest: allow-<command> and deny-<command> for each command.
std::vector<Permission> program_manifest();

struct Grant {
    bool local_only = true;
    std::vector<std::string> window_patterns;  // glob patterns of window labels
};

class CommandGrants {
public:
    // Resolves the table from the program's manifest and the framework's core default sets.
    static CommandGrants resolve();

    // The check for every call: key as the page sent it, the calling window, whether the page is
    // the app's own content.
    bool allows(std::string_view key, std::string_view window_label, bool local) const;

    std::vector<std::string> keys() const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        Grant grant;
    };
    std::vector<Entry> entries_;  // sorted by key
};

}  // namespace config
