// The start-up bundle: identity, window table, content security policy, updater settings, window
// icon, permission table and embedded assets. Every value is fixed when the program is built.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.h"
#include "config/command_grants.h"

namespace config {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    std::string to_string() const;
};

// Throws std::invalid_argument when text is not a semantic version.
SemanticVersion parse_semantic_version(std::string_view text);

struct WindowConfig {
    std::string label;
    bool create_at_start = false;
    std::string url;  // app-relative start page
    std::string title;
    int width = 0;
    int height = 0;
    bool file_drops = true;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
};

struct SecurityConfig {
    std::string content_security_policy;
    std::vector<std::string_view> unmodified_directives;  // sent exactly as written
    bool freeze_prototype = false;
    bool asset_protocol = false;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    nlohmann::ordered_json plugins;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    AssetTable assets;
    std::span<const std::uint8_t> window_icon;  // 32 x 32 RGBA, borrowed static data
    PackageInfo package;
    CommandGrants grants;
};

inline constexpr std::string_view kAppScheme = "bryndlemar";
inline constexpr std::string_view kAppOrigin = "bryndlemar://localhost";

AppContext build_app_context(AssetTable assets);

}  // namespace config
