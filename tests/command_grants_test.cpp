/*
 * Pins down which command keys the resolved grants hold, which key, window and local-flag
 * combinations allows() accepts, and what program_manifest() lists. The tests share no state,
 * since each resolves its own grants or fetches its own manifest. Totals are written as literals,
 * so adding or dropping a granted key fails here until they are updated.
 */
#include "config/command_grants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

TEST(CommandGrants, TheProgramsCommandsAndTheReadOnlyCoreSet) {
    auto grants = config::CommandGrants::resolve();
    auto keys = grants.keys();
    EXPECT_EQ(keys.size(), 140u);
    // The binary searches below rely on this order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    for (auto command : config::kProgramCommands) {
        EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), std::string(command))) << command;
    }
    std::map<std::string, int> per_area;
    for (const auto& key : keys) {
        // Skips the 7 characters of "plugin:" and stops before the bar: in "plugin:event|listen"
        // the bar is at 12, so 12 - 7 = 5 characters give "event".
        if (key.starts_with("plugin:")) ++per_area[key.substr(7, key.find('|') - 7)];
    }
    // These add up to 92, which leaves 48 of the 140 keys without the plugin prefix.
    const std::map<std::string, int> expected = {{"app", 8},  {"event", 4},   {"image", 5},
                                                 {"menu", 22}, {"path", 8},    {"resources", 1},
                                                 {"tray", 12}, {"webview", 4}, {"window", 28}};
    EXPECT_EQ(per_area, expected);
}

TEST(CommandGrants, OnlyTheMainWindowsOwnPage) {
    auto grants = config::CommandGrants::resolve();
    struct Case {
        const char* key;
        const char* window;
        bool local;
        bool allowed;
    };
    // The refused rows vary one thing at a time: a non-local page, another window, a longer name
    // that starts with "main", an empty name, then keys that must match exactly.
    // "plugin:window|close" is refused although 28 window keys are granted, so an area is not
    // granted as a whole.
    const Case cases[] = {
        {"db_open", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:app|version", "main", true, true},
        {"db_open", "main", false, false},
        {"db_open", "other", true, false},
        {"db_open", "mainx", true, false},
        {"db_open", "", true, false},
        {"db_All", "main", true, false},
        {"db_all ", "main", true, false},
        {"nope", "main", true, false},
        {"plugin:window|close", "main", true, false},
        {"plugin:app|default_window_icon", "main", true, false},
        {"plugin:dialog|open", "main", true, false},
        {"plugin:opener|open_url", "main", true, false},
        {"plugin:updater|check", "main", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grants.allows(c.key, c.window, c.local), c.allowed) << c.key << " from " << c.window;
    }
}

TEST(CommandGrants, ManifestNamesEachCommandTwice) {
    auto manifest = config::program_manifest();
    ASSERT_EQ(manifest.size(), 96u);
    auto begin = std::find_if(manifest.begin(), manifest.end(),
                              [](const auto& p) { return p.identifier == "allow-db-import-begin"; });
    // Stops the test here, because begin is dereferenced next.
    ASSERT_NE(begin, manifest.end());
    EXPECT_EQ(begin->allow, std::vector<std::string>{"db_import_begin"});
    auto deny = std::find_if(manifest.begin(), manifest.end(),
                             [](const auto& p) { return p.identifier == "deny-db-import-begin"; });
    ASSERT_NE(deny, manifest.end());
    EXPECT_EQ(deny->deny, std::vector<std::string>{"db_import_begin"});
}

}  // namespace
