/*
 * Keeps a path with the length, modification time, device and inode its file had when picked, and
 * has reads and deletion compare these against the disk first. checked() vets a path and builds
 * the record, which register_file() and hand_over() store in one of two slots behind the lock.
 * info() moves a waiting file into the picked slot, and read() and remove() work on that slot
 * alone. A caller therefore sees a handed-over file's bytes only after info() has run, unless
 * nothing was picked when it arrived.
 */
#include "store/picked_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_ops.h"

namespace store {
namespace {

std::string as_text(const std::string& bytes) {
    // File names on Linux may hold any bytes, while JSON text must be UTF-8, so invalid bytes
    // become replacement characters here. Only the displayed name and folder pass through this;
    // the path keeps its original bytes for the system calls.
    gchar* valid = g_utf8_make_valid(bytes.c_str(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

FileIdentity identity_of(const struct stat& status) {
    FileIdentity identity;
    identity.len = static_cast<std::uint64_t>(status.st_size);
    identity.modified = status.st_mtim;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return identity;
}

// Still the file that was picked: same length, same modification time and the same file on disk,
// so a file edited, truncated or replaced since is refused.
std::expected<void, DbError> still_same(const Picked& picked) {
    struct stat status;
    // Any failure to stat, a deleted file included, counts as a change.
    if (::stat(picked.path.c_str(), &status) != 0) return std::unexpected(DbError::import(import_text::kBackupChanged));
    FileIdentity now = identity_of(status);
    const auto& then = picked.identity;
    // identity_of() always sets the time in `now`, so only the remembered one needs testing;
    // without a remembered time the file counts as changed.
    bool same_time = then.modified && now.modified->tv_sec == then.modified->tv_sec &&
                     now.modified->tv_nsec == then.modified->tv_nsec;
    if (now.len != then.len || !same_time || now.device != then.device || now.inode != then.inode) {
        return std::unexpected(DbError::import(import_text::kBackupChanged));
    }
    return {};
}

}  // namespace

nlohmann::ordered_json PickedInfo::to_json() const { return {{"name", name}, {"folder", folder}, {"size", size}}; }

bool has_backup_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto dot = name.rfind('.');
    // "notes" has no dot and ".bryndlemar" only a leading one, so both are refused;
    // "a.b.bryndlemar" passes, as the last dot decides.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = name.substr(dot + 1);
    return extension.size() == 10 && g_ascii_strcasecmp(extension.c_str(), "bryndlemar") == 0;
}

namespace {

std::expected<Picked, DbError> checked(const std::filesystem::path& path) {
    if (!has_backup_extension(path)) return std::unexpected(DbError::import(import_text::kNotABackup));
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(DbError::from_errno(errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(DbError::import(import_text::kNotABackup));

    Picked picked;
    picked.path = path;
    picked.identity = identity_of(status);
    picked.info.name = as_text(path.filename().string());
    // Only the last component of the parent: "/home/x/a.bryndlemar" gives "x", and a file directly
    // in "/" gives an empty text.
    picked.info.folder = as_text(path.parent_path().filename().string());
    picked.info.size = picked.identity.len;
    return picked;
}

}  // namespace

std::expected<PickedInfo, DbError> PickedFile::register_file(const std::filesystem::path& path) {
    // The disk is examined before the lock is taken, and a refused path leaves both slots as they
    // were.
    auto picked = checked(path);
    if (!picked) return std::unexpected(picked.error());
    auto held = lock();
    if (held.poisoned()) return std::unexpected(DbError::import(import_text::kBackupChanged));
    PickedInfo info = picked->info;
    held->picked = std::move(*picked);
    held->handed.reset();
    return info;
}

std::expected<PickedInfo, DbError> PickedFile::hand_over(const std::filesystem::path& path) {
    auto picked = checked(path);
    if (!picked) return std::unexpected(picked.error());
    auto held = lock();
    if (held.poisoned()) return std::unexpected(DbError::import(import_text::kBackupChanged));
    // Copied before the move below empties `picked`. The caller gets the details of the file just
    // handed over, even when it has to wait.
    PickedInfo info = picked->info;
    (held->picked ? held->handed : held->picked) = std::move(*picked);
    return info;
}

std::optional<PickedInfo> PickedFile::info() {
    auto held = lock();
    if (held.poisoned()) return std::nullopt;
    // The exchange leaves the waiting slot empty. A plain move would leave it set with a
    // moved-from value, which the next call would put over the picked file.
    if (held->handed) held->picked = std::exchange(held->handed, std::nullopt);
    if (!held->picked) return std::nullopt;
    return held->picked->info;
}

std::expected<std::vector<std::uint8_t>, DbError> PickedFile::read(std::uint64_t offset, std::uint32_t length) {
    auto held = lock();
    if (held.poisoned()) return std::unexpected(DbError::import(import_text::kBackupChanged));
    if (!held->picked) return std::unexpected(DbError::import(import_text::kNoBackupPicked));
    const Picked& picked = *held->picked;
    if (auto same = still_same(picked); !same) return std::unexpected(same.error());

    UniqueFd file(::open(picked.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(DbError::from_errno(errno));
    // The file opened must be the one checked: a file renamed into its place in between is refused.
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(DbError::from_errno(errno));
    if (opened.st_dev != picked.identity.device || opened.st_ino != picked.identity.inode) {
        return std::unexpected(DbError::import(import_text::kBackupChanged));
    }
    const std::uint64_t len = picked.identity.len;
    // An offset past the end is pulled back to the length, so the subtraction below cannot wrap
    // and the answer is an empty piece. With a length of 10,000,000, offset 8,000,000 and
    // 5,000,000 bytes asked, the count is 2,000,000.
    const std::uint64_t start = std::min(offset, len);
    // The piece is sized from the remembered length before anything is allocated.
    const std::uint64_t count = std::min<std::uint64_t>({len - start, length, kMaxPiece});
    std::vector<std::uint8_t> bytes(count);
    std::uint64_t done = 0;
    while (done < count) {
        // One call may return fewer bytes than asked, so each continues at start + done until the
        // piece is full.
        ssize_t got = ::pread(file.get(), bytes.data() + done, count - done, static_cast<off_t>(start + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(DbError::from_errno(errno));
        // Shorter than when it was picked: cut while it was being read.
        if (got == 0) return std::unexpected(DbError::import(import_text::kBackupChanged));
        done += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

std::expected<void, DbError> PickedFile::remove() {
    auto held = lock();
    if (held.poisoned()) return std::unexpected(DbError::import(import_text::kBackupChanged));
    // Takes the file out of its slot, and a failed identity check puts it back. A waiting file
    // stays where it is for the next info().
    auto picked = std::exchange(held->picked, std::nullopt);
    if (!picked) return std::unexpected(DbError::import(import_text::kNothingToDelete));
    if (auto same = still_same(*picked); !same) {
        held->picked = std::move(picked);
        return std::unexpected(same.error());
    }
    if (::unlink(picked->path.c_str()) != 0) return std::unexpected(DbError::from_errno(errno));
    return {};
}

void PickedFile::forget() {
    auto held = lock();
    if (held.poisoned()) return;
    held->picked.reset();
    // Left in place, a waiting file would become the picked one at the next info().
    held->handed.reset();
}

}  // namespace store
