/*
 * Writes, hashes, reads and deletes files in one staging folder. Each operation on a single file
 * checks the form of the name first; those that touch the disk then open the folder and reach the
 * file relative to that descriptor, so both steps concern the same folder. An opened file is
 * examined with fstat before any byte moves, so the check and the transfer concern the same
 * object. The folder path is the only state kept between calls. System errors come back as DbError
 * values made from errno.
 */
#include "store/staged_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "store/encoding.h"
#include "store/file_ops.h"

namespace store {
namespace {

// A buffer of 2^20 bytes keeps the memory sha256 needs the same for a small file and a huge one.
constexpr std::size_t kHashPiece = std::size_t{1} << 20;

// The default argument is evaluated at the call, so errno must not have been disturbed since the
// failing function. Pass a number where errno says nothing, as after a failed type check.
std::unexpected<DbError> os_error(int error_number = errno) { return std::unexpected(DbError::from_errno(error_number)); }

std::unexpected<DbError> bad_name() { return std::unexpected(DbError::import(import_text::kNotAStagedName)); }

// The folder itself must be a real folder, not a link to one elsewhere.
UniqueFd open_folder(const std::filesystem::path& dir) {
    // O_NOFOLLOW concerns only the last component; links further up the path are still followed.
    return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

bool valid_staged_name(std::string_view name) {
    constexpr std::string_view kEnding = ".enc";
    // The ending takes 4 characters, so "a.enc" with 5 is the shortest name. This minimum also
    // keeps the subtraction below from wrapping.
    if (name.size() < 5 || name.size() > 84) return false;
    if (!name.ends_with(kEnding)) return false;
    for (char c : name.substr(0, name.size() - kEnding.size())) {
        // Neither dot nor slash is in the set, so no separator and no ".." gets through: "a.b.enc"
        // fails at its first dot.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::filesystem::path, DbError> StagedFiles::path(std::string_view name) const {
    if (!valid_staged_name(name)) return bad_name();
    // Only joined: nothing is opened, and the file need not exist.
    return dir_ / name;
}

std::expected<void, DbError> StagedFiles::write(std::string_view name, std::span<const std::uint8_t> bytes, bool append) const {
    if (!valid_staged_name(name)) return bad_name();
    // Made on demand, so writing works again after clear() has removed the folder.
    if (auto made = make_private_dirs(dir_); !made) return made;
    UniqueFd folder = open_folder(dir_);
    if (!folder) return os_error();
    // Non-blocking and checked before anything is written, so a FIFO or a device planted under a
    // staged name can neither hold the worker nor receive the bytes. O_TRUNC only after the check.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    UniqueFd file(::openat(folder.get(), std::string(name).c_str(), flags, kPrivateFileMode));
    if (!file) return os_error();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return os_error();
    // A failed type check sets no errno, hence the explicit EINVAL.
    if (!S_ISREG(info.st_mode)) return os_error(EINVAL);
    if (!append && ::ftruncate(file.get(), 0) != 0) return os_error();
    if (auto written = write_all(file.get(), bytes.data(), bytes.size()); !written) return written;
    // Closed by hand so that an error on closing reaches the caller.
    return file.close();
}

std::expected<void, DbError> StagedFiles::remove(std::string_view name) const {
    if (!valid_staged_name(name)) return bad_name();
    UniqueFd folder = open_folder(dir_);
    // Without the folder the file is gone too, so deleting twice succeeds both times.
    if (!folder) return errno == ENOENT ? std::expected<void, DbError>() : os_error();
    // A link is removed itself, not its target; a folder under this name is refused.
    if (::unlinkat(folder.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) return os_error();
    return {};
}

std::expected<std::optional<std::string>, DbError> StagedFiles::sha256(std::string_view name) const {
    if (!valid_staged_name(name)) return bad_name();
    UniqueFd folder = open_folder(dir_);
    // None stands for everything that keeps the file from being opened, a missing folder included;
    // an error here means a bad name or a failed read.
    if (!folder) return std::optional<std::string>();
    // Non-blocking, so a FIFO planted under a staged name cannot hang the worker.
    UniqueFd file(::openat(folder.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::optional<std::string>();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::optional<std::string>();

    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> piece(kHashPiece);
    for (;;) {
        ssize_t got = ::read(file.get(), piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (got == 0) break;
        crypto_hash_sha256_update(&state, piece.data(), static_cast<unsigned long long>(got));
    }
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return std::optional<std::string>(hex_lower(digest));
}

std::expected<std::string, DbError> StagedFiles::read(std::string_view name) const {
    std::string text;
    if (auto done = read_into(name, text); !done) return std::unexpected(done.error());
    return text;
}

std::expected<void, DbError> StagedFiles::read_into(std::string_view name, std::string& text) const {
    if (!valid_staged_name(name)) return bad_name();
    UniqueFd folder = open_folder(dir_);
    if (!folder) return os_error();
    UniqueFd file(::openat(folder.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return os_error();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return os_error();
    if (!S_ISREG(info.st_mode)) return os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

    int failure = 0;
    // Repeats short and interrupted reads. A count below `room` means the end of the file or an
    // error; `failure` tells the two apart, because the string's callback can hand back nothing
    // but a length.
    auto fill = [&](char* data, std::size_t room) {
        std::size_t done = 0;
        while (done < room) {
            ssize_t got = ::read(file.get(), data + done, room - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                failure = errno;
                break;
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };
    // Sized from the length the file has now and filled without being zeroed first; emptied first
    // so that growing it copies nothing. A staged file can hold many megabytes.
    text.clear();
    // The count returned by `fill` becomes the length of the text, so a file that shrank from 100
    // bytes to 60 since fstat gives 60.
    text.resize_and_overwrite(static_cast<std::size_t>(info.st_size), fill);
    // A file that grew meanwhile is read on to its end.
    char more[65536];
    // Skipped after a failed first fill, so the saved error number is not overwritten.
    for (std::size_t got = failure ? 0 : fill(more, sizeof more); got > 0; got = fill(more, sizeof more)) text.append(more, got);
    if (failure) return os_error(failure);
    return {};
}

std::expected<void, DbError> StagedFiles::clear() const {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
    // remove_all does not follow links: if the folder's path is itself a link, only the link goes.
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(DbError::from_error_code(error));
    return {};
}

}  // namespace store
