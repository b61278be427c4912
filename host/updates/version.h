// Release versions: Semantic Versioning 2.0.0 texts, ordered by precedence and then by build
// metadata, so that two releases with different version texts never compare equal.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace host::updates {

struct Version {
    std::string major, minor, patch;  // decimal digits, no leading zeros
    std::string pre_release;          // dot-separated identifiers, empty when none
    std::string build;                // dot-separated identifiers, empty when none

    // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.7".
    std::string to_string() const;
};

// Nothing when text is not a semantic version (no leading "v", no surrounding blanks).
std::optional<Version> parse_version(std::string_view text);

// Precedence first (numbers, then pre-release identifiers), then build metadata: no metadata ranks
// below any, identifiers compare like pre-release ones, and texts that still tie compare as text.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// A release is offered exactly when its version is greater than the running one.
inline bool is_newer(const Version& release, const Version& running) { return compare_versions(release, running) > 0; }

}  // namespace host::updates
