// How the running copy was installed, and installing a verified package the same way: an AppImage
// replaced in place, a Debian package through the system's privilege prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::updates {

enum class PackageKind { AppImage, Deb };

struct Installation {
    PackageKind kind;
    std::filesystem::path program;  // what starts the program again after an install
};

// A .deb build knows it is one; otherwise the AppImage runtime tells through $APPIMAGE. A copy built
// from source is neither and cannot update itself.
std::optional<Installation> current_installation();

// "appimage" or "deb", as in the release document's platform keys.
std::string_view kind_name(PackageKind kind);

// The release document's keys for this machine, most specific first; empty on a processor or
// system we publish nothing for.
std::vector<std::string> platform_keys(PackageKind kind);

// Whether bytes look like a package of that kind (a type 2 AppImage, a Debian archive).
bool has_package_format(PackageKind kind, std::span<const std::uint8_t> bytes);

// Replaces the file at target (through links) with bytes, mode 0755: written beside it, flushed to
// disk, then renamed over it, so that the old program stays whole until the new one is complete.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Runs a command line and gives its exit status, or nothing when it could not start.
using CommandRunner = std::function<std::optional<int>(const std::vector<std::string>& argv)>;
CommandRunner spawn_runner();

// Writes the package into a folder only this user can open and has it installed with
// "pkexec /usr/bin/dpkg -i <file>"; the folder is removed afterwards.
std::expected<void, std::string> install_deb(std::span<const std::uint8_t> bytes, const CommandRunner& run);

}  // namespace host::updates
