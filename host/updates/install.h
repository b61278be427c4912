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

// Where the Debian package puts the program, and where dpkg lists the files it installed.
inline constexpr std::string_view kDebProgram = "/usr/bin/bryndlemar-desktop";
inline constexpr std::string_view kDebFileList = "/var/lib/dpkg/info/bryndlemar-desktop.list";

// An AppImage when its runtime set $APPIMAGE (appimage_variable); a Debian package when the running
// program is kDebProgram and dpkg's list of the package's files names it. Otherwise nothing: a copy
// built from source cannot update itself.
std::optional<Installation> detect_installation(const char* appimage_variable, std::string_view running_program,
                                                const std::filesystem::path& dpkg_file_list);

// detect_installation for this process.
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
