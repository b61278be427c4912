#include "store/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace store {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// A rename elsewhere in the file system can make a confined lookup ask to be retried.
constexpr int kKernelAttempts = 8;

std::unexpected<int> failure(int error_number) { return std::unexpected(error_number); }

// Puts the components of `path` in front of those still to be looked up; empty and "." ones
// mean nothing and are left out.
void push_front_components(std::deque<std::string>& pending, std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::expected<std::string, int> link_target(int link_fd) {
    std::string target(256, '\0');
    for (;;) {
        // An O_PATH descriptor of the link itself, read with an empty name.
        ssize_t got = ::readlinkat(link_fd, "", target.data(), target.size());
        if (got < 0) return failure(errno);
        if (static_cast<std::size_t>(got) < target.size()) {
            target.resize(static_cast<std::size_t>(got));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Ok, or the errno of the refusal; nullopt when the kernel cannot do it.
std::optional<std::expected<UniqueFd, int>> open_kernel(int folder_fd, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kKernelAttempts; ++attempt) {
        long fd = ::syscall(SYS_openat2, folder_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return std::expected<UniqueFd, int>(UniqueFd(static_cast<int>(fd)));
        if (errno == EINTR || errno == EAGAIN) continue;
        // Missing from the kernel, or refused by a sandbox's system call filter.
        if (errno == ENOSYS || errno == EPERM) return std::nullopt;
        return failure(errno);
    }
    return std::nullopt;
}

}  // namespace

std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, int flags) {
    // No entry has a name with a NUL byte; the system calls would cut the path short at it.
    if (relative.find('\0') != std::string_view::npos) return failure(ENOENT);
    std::string path = relative.empty() ? std::string(".") : std::string(relative);
    if (auto opened = open_kernel(folder_fd, path, flags)) return std::move(*opened);
    return open_beneath_walk(folder_fd, relative, flags);
}

std::expected<UniqueFd, int> open_beneath_walk(int folder_fd, std::string_view relative, int flags) {
    if (relative.find('\0') != std::string_view::npos) return failure(ENOENT);
    if (relative.starts_with('/')) return failure(EXDEV);
    std::deque<std::string> pending;
    push_front_components(pending, relative);
    std::vector<UniqueFd> entered;  // folders below folder_fd on the way, innermost last
    auto current = [&] { return entered.empty() ? folder_fd : entered.back().get(); };
    int links = 0;

    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (entered.empty()) return failure(EXDEV);
            entered.pop_back();
            continue;
        }
        UniqueFd step(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!step) return failure(errno);
        struct stat info {};
        if (::fstat(step.get(), &info) != 0) return failure(errno);
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks) return failure(ELOOP);
            auto target = link_target(step.get());
            if (!target) return failure(target.error());
            if (target->starts_with('/')) return failure(EXDEV);
            push_front_components(pending, *target);
            continue;
        }
        if (pending.empty()) {
            // The entry itself. Should it have become a link since the step above, O_NOFOLLOW
            // refuses it rather than letting it point anywhere.
            UniqueFd entry(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
            if (!entry) return failure(errno);
            return entry;
        }
        if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
        entered.push_back(std::move(step));
    }
    // The folder itself, or a folder the path came back to through "..".
    UniqueFd self(::openat(current(), ".", flags | O_CLOEXEC));
    if (!self) return failure(errno);
    return self;
}

}  // namespace store
