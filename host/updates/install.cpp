/*
 * Works out how the running program got onto the machine and puts new package bytes in place the
 * same way. detect_installation yields a kind and a path. The kind selects the release document
 * keys and the format test, and it decides whether the caller uses replace_file, which renames a
 * finished temporary file over the program, or install_deb, which hands a private copy to dpkg
 * through a CommandRunner. Neither installer checks a signature or the format, so the caller must
 * have done both on the same bytes.
 */
#include "updates/install.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace host::updates {
namespace {

// Reads errno when called, so it must run before another library call can change it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// write may take fewer bytes than offered, so the span shrinks by what was taken until it is
// empty. An interrupted call is repeated; after any other error, part of the data may already be
// in the file.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// Removes a file on every way out unless released.
struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

std::optional<Installation> detect_installation(const char* appimage_variable, std::string_view running_program,
                                                const std::filesystem::path& dpkg_file_list) {
    // Only an absolute path counts; an unset, empty or relative variable falls through to the
    // Debian test.
    if (appimage_variable && appimage_variable[0] == '/') return Installation{PackageKind::AppImage, appimage_variable};
    // A program replaced under it by dpkg reads as "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    // "/usr/bin/bryndlemar-desktop (deleted)" loses its last 10 characters and then equals
    // kDebProgram.
    if (running_program.ends_with(kDeleted)) running_program.remove_suffix(kDeleted.size());
    if (running_program != kDebProgram) return std::nullopt;
    std::ifstream list(dpkg_file_list);
    // Whole lines are compared, so a longer path that merely begins with the program's does not
    // match. A list that cannot be opened gives no lines and ends in nothing.
    for (std::string line; std::getline(list, line);) {
        if (line == kDebProgram) return Installation{PackageKind::Deb, std::filesystem::path(kDebProgram)};
    }
    return std::nullopt;
}

std::optional<Installation> current_installation() {
    std::error_code error;
    const auto running = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link becomes an empty string, which cannot equal kDebProgram, but an AppImage
    // is still recognised by its variable.
    return detect_installation(std::getenv("APPIMAGE"), error ? std::string() : running.string(), kDebFileList);
}

std::string_view kind_name(PackageKind kind) { return kind == PackageKind::Deb ? "deb" : "appimage"; }

std::vector<std::string> platform_keys(PackageKind kind) {
#if !defined(__linux__)
    return {};
#else
#if defined(__x86_64__)
    const std::string platform = "linux-x86_64";
#elif defined(__aarch64__)
    const std::string platform = "linux-aarch64";
#elif defined(__i386__)
    const std::string platform = "linux-i686";
#elif defined(__arm__)
    const std::string platform = "linux-armv7";
#else
    return {};
#endif
    // On x86_64 an AppImage gets "linux-x86_64-appimage" and then "linux-x86_64"; a Debian package
    // gets only "linux-x86_64-deb", so it cannot pick up an entry without a kind.
    std::vector<std::string> keys{platform + "-" + std::string(kind_name(kind))};
    // An entry without a kind has always meant the AppImage.
    if (kind == PackageKind::AppImage) keys.push_back(platform);
    return keys;
#endif
}

bool has_package_format(PackageKind kind, std::span<const std::uint8_t> bytes) {
    auto starts_with = [&bytes](std::string_view prefix, std::size_t at = 0) {
        return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
    };
    switch (kind) {
        case PackageKind::AppImage:
            // An ELF executable carrying the AppImage type 2 mark in its identification padding.
            return starts_with("\x7f" "ELF") && starts_with(std::string_view("AI\x02", 3), 8);
        case PackageKind::Deb:
            return starts_with("!<arch>\ndebian-binary");
    }
    return false;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    std::error_code error;
    // Links are resolved first because rename would otherwise replace the link itself and leave
    // the file behind it untouched.
    const auto real = std::filesystem::canonical(target, error);
    if (error) return std::unexpected("the program's file: " + error.message());
    if (!std::filesystem::is_regular_file(real, error)) return std::unexpected("the program is not a regular file");

    // Beside the program, so that the rename stays on one file system and is atomic.
    std::string temporary = (real.parent_path() / ("." + real.filename().string() + ".update-XXXXXX")).string();
    // mkostemp writes the chosen name into this string, so the cleanup guard can copy it only
    // afterwards.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text("creating the new program"));
    RemoveOnExit cleanup{temporary};
    // mkostemp creates the file with mode 0600, so it needs fchmod before it can serve as a
    // program. The fsync comes before the rename so that the program's name never points at
    // contents that have not reached the disk.
    const bool written = write_all(fd, bytes) && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    // The message is built before close, which may overwrite errno.
    const std::string why = written ? "" : errno_text("writing the new program");
    if (::close(fd) != 0 && written) return std::unexpected(errno_text("writing the new program"));
    if (!written) return std::unexpected(why);
    if (::rename(temporary.c_str(), real.c_str()) != 0) return std::unexpected(errno_text("replacing the program"));
    cleanup.path.clear();

    // The rename itself must reach the disk, or a crash could bring the old program back.
    int directory = ::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported, since the new program is already in place.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return {};
}

CommandRunner spawn_runner() {
    return [](const std::vector<std::string>& argv) -> std::optional<int> {
        std::vector<char*> raw;
        // The pointers borrow from argv, which outlives the call because g_spawn_sync waits for
        // the child to end.
        for (const auto& argument : argv) raw.push_back(const_cast<char*>(argument.c_str()));
        raw.push_back(nullptr);
        int status = 0;
        GError* error = nullptr;
        if (!g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status,
                          &error)) {
            g_clear_error(&error);
            return std::nullopt;
        }
        // A child ended by a signal gives -1, so it counts as a failure but stays distinct from
        // one that never started.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
}

std::expected<void, std::string> install_deb(std::span<const std::uint8_t> bytes, const CommandRunner& run) {
    std::string folder = (std::filesystem::path(g_get_tmp_dir()) / "bryndlemar-update-XXXXXX").string();
    // mkdtemp makes it 0700: nobody else can swap the package between here and dpkg.
    if (!::mkdtemp(folder.data())) return std::unexpected(errno_text("creating a private folder"));
    // Declared once the folder exists, so each later return removes it. The runner must therefore
    // wait for dpkg to finish, as spawn_runner does.
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_folder{folder};

    const std::string package = folder + "/bryndlemar-desktop.deb";
    int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(errno_text("writing the package"));
    const bool written = write_all(fd, bytes);
    // close stands first in the condition so that the descriptor is released even when writing
    // failed.
    if (::close(fd) != 0 || !written) return std::unexpected(errno_text("writing the package"));

    auto status = run({"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", package});
    if (!status) return std::unexpected("the privilege prompt could not be started");
    // 126: the prompt was dismissed or refused; anything else but 0: dpkg failed.
    if (*status != 0) return std::unexpected("the package was not installed (status " + std::to_string(*status) + ")");
    return {};
}

}  // namespace host::updates
