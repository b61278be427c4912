#include "store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace store {
namespace {

std::unexpected<DbError> os_error(int error_number = errno) { return std::unexpected(DbError::from_errno(error_number)); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, DbError> UniqueFd::close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error();
    return {};
}

std::expected<void, DbError> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (part.empty() || part == built.root_path()) continue;
        if (::mkdir(built.c_str(), kPrivateDirMode) == 0 || errno == EEXIST) continue;
        return os_error();
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return os_error();
    if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
    // A folder that was already there (made by an older version, or by the web view) is made
    // private too; a file system without modes may refuse, which changes nothing for it.
    if ((info.st_mode & 07777) != kPrivateDirMode) (void)::chmod(dir.c_str(), kPrivateDirMode);
    return {};
}

std::expected<void, DbError> write_all(int fd, const void* data, std::size_t size) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<void, DbError> copy_private(const std::filesystem::path& from, const std::filesystem::path& to, bool durable) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return os_error();
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
    if (!target) return os_error();
    // An existing file keeps its old mode through O_TRUNC.
    if (::fchmod(target.get(), kPrivateFileMode) != 0) return os_error();

    // The kernel copies (or shares extents) without the data passing through this process.
    bool kernel_copy = true;
    while (kernel_copy) {
        ssize_t copied = ::copy_file_range(source.get(), nullptr, target.get(), nullptr, std::size_t{1} << 30, 0);
        if (copied > 0) continue;
        if (copied == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            kernel_copy = false;
        } else {
            return os_error();
        }
    }
    if (!kernel_copy) {
        // copy_file_range fails before copying anything, so both offsets are still at the start.
        std::vector<char> buffer(std::size_t{1} << 20);
        for (;;) {
            ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return os_error();
            }
            if (got == 0) break;
            if (auto written = write_all(target.get(), buffer.data(), static_cast<std::size_t>(got)); !written) return written;
        }
    }
    if (durable && ::fsync(target.get()) != 0) return os_error();
    return target.close();
}

std::filesystem::path partial_name(const std::filesystem::path& to) {
    std::filesystem::path partial = to;
    partial += ".partial";
    return partial;
}

std::expected<void, DbError> copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to, bool durable) {
    std::filesystem::path partial = partial_name(to);
    auto copied = copy_private(from, partial, durable);
    if (copied && ::rename(partial.c_str(), to.c_str()) != 0) copied = os_error();
    if (!copied) {
        // On a full disk the partial copy is what fills it; it must not outlive the failure.
        ::unlink(partial.c_str());
        return copied;
    }
    return {};
}

std::expected<std::uint64_t, DbError> free_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return os_error();
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::expected<void, DbError> fsync_path(const std::filesystem::path& path, bool directory) {
    UniqueFd fd(::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
    if (!fd) return os_error();
    if (::fsync(fd.get()) != 0) return os_error();
    return fd.close();
}

void start_writeback(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, DbError> remove_with_sidecars(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::path file = path;
        file += suffix;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) return os_error();
    }
    return {};
}

}  // namespace store
