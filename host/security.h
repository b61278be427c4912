// Where the main window may go: only the app's own origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host::security {

struct ParsedUrl {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // none for URLs without an authority
    std::optional<int> port;          // none when absent or the scheme's default
};

std::optional<ParsedUrl> parse_url(std::string_view uri);

// Pure: the app scheme with host "localhost" on any port. The page is never served over http
// or https, so no http(s) address counts as the app's own.
bool is_app_url(const ParsedUrl& url);

// Convenience for the web view's navigation hook; unparseable addresses are refused.
bool is_app_url(std::string_view uri);

}  // namespace host::security
