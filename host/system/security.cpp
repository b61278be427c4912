/*
 * Decides whether an address belongs to the app and keeps the process's files from other users.
 * parse_url reduces an address to scheme, host and non-default port, and is_app_url judges that
 * result. harden_process tightens the process's limits and mask and stores the old mask, so
 * session_file_mask gives the real one only after it has run. make_private_tree makes a folder
 * private, then walks what lies below it through open descriptors.
 */
#include "security.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/app_context.h"

namespace host::security {
namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;
// Deeper than any folder the program or its web view makes; a planted deeper tree is not walked.
constexpr int kMaxTreeDepth = 32;

mode_t g_session_mask = 022;

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

void tighten(int dir_fd, const char* name, const struct stat& info, mode_t wanted) {
    // The comparison includes the set-id and sticky bits, so a folder with 02700 is also changed,
    // to 0700.
    if ((info.st_mode & 07777) == wanted) return;
    // Never through a link: glibc changes the entry itself or refuses.
    (void)::fchmodat(dir_fd, name, wanted, AT_SYMLINK_NOFOLLOW);
}

// Makes everything below the open folder private; the folder itself is the caller's.
void tighten_below(int dir_fd, int depth) {
    if (depth > kMaxTreeDepth) return;
    // A second descriptor for the same folder: closedir closes the one given to fdopendir, while
    // dir_fd is still needed for the entries and belongs to the caller.
    int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listing));
    if (!dir) {
        ::close(listing);
        return;
    }
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            tighten(dir_fd, entry->d_name, info, kPrivateFile);
        } else if (S_ISDIR(info.st_mode)) {
            // The mode is set before the open below, since an owner's folder with mode 0300 cannot
            // be listed until it is 0700.
            tighten(dir_fd, entry->d_name, info, kPrivateDir);
            int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            tighten_below(child, depth + 1);
            ::close(child);
        }
    }
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view uri) {
    std::string text(uri);
    GError* error = nullptr;
    // No SCHEME_NORMALIZE: it would fill in default ports that the rules treat as absent.
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!parsed) {
        g_clear_error(&error);
        return std::nullopt;
    }
    ParsedUrl url;
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
    url.scheme = scheme;
    g_free(scheme);
    if (const char* host = g_uri_get_host(parsed)) url.host = host;
    int port = g_uri_get_port(parsed);
    bool default_port = (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
    // GLib gives -1 for an absent port. For https, 443 therefore leaves the field empty and 8443
    // is kept.
    if (port >= 0 && !default_port) url.port = port;
    g_uri_unref(parsed);
    return url;
}

bool is_app_url(const ParsedUrl& url) {
    if (url.scheme == config::kAppScheme) return url.host && *url.host == "localhost";
    return false;
}

bool is_app_url(std::string_view uri) {
    auto parsed = parse_url(uri);
    return parsed && is_app_url(*parsed);
}

void harden_process(bool debuggable) {
    const struct rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    if (!debuggable) (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // umask returns the mask it replaces; a second call would store 077 here and lose the
    // session's own.
    g_session_mask = ::umask(077);
}

mode_t session_file_mask() { return g_session_mask; }

bool make_private_tree(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (part.empty() || part == built.root_path()) continue;
        // EEXIST passes for whatever has that name; if the last part is not a folder, the open
        // below fails.
        if (::mkdir(built.c_str(), kPrivateDir) != 0 && errno != EEXIST) return false;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool private_dir = ::fstat(fd, &info) == 0 && ((info.st_mode & 07777) == kPrivateDir || ::fchmod(fd, kPrivateDir) == 0);
    if (private_dir) tighten_below(fd, 0);
    ::close(fd);
    return private_dir;
}

}  // namespace host::security
