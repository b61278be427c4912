// File-system steps shared by the vault store: private folders and files, whole-file copies and the
// flushes that make a rename survive a power cut. Every failure is an Io error with the system's text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

#include "store/db_error.h"

namespace store {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to a new owner (fdopendir, for one).
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the close's own failure (a late write error shows here).
    std::expected<void, DbError> close();

private:
    int fd_ = -1;
};

inline constexpr auto kPrivateDirMode = 0700;
inline constexpr auto kPrivateFileMode = 0600;

// Creates the folder and its missing parents, each new one readable by the user only; the folder
// itself is made so too if it was there already.
std::expected<void, DbError> make_private_dirs(const std::filesystem::path& dir);

// Copies a whole file into `to`, created or truncated with mode 0600. With `durable`, the copy is
// on disk when this returns.
std::expected<void, DbError> copy_private(const std::filesystem::path& from, const std::filesystem::path& to, bool durable);

// Copies a whole file to `to` under a temporary name beside it and renames it into place once it is
// complete (and, with `durable`, on disk), so `to` never names a partial copy. A failed copy
// removes its temporary file.
std::expected<void, DbError> copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to, bool durable);

// The temporary name copy_into_place writes under.
std::filesystem::path partial_name(const std::filesystem::path& to);

// Bytes the user may still write on the file system holding `path`.
std::expected<std::uint64_t, DbError> free_bytes(const std::filesystem::path& path);

// Flushes a file's data, or a folder's entries (after a rename or a new file in it).
std::expected<void, DbError> fsync_path(const std::filesystem::path& path, bool directory);
// Starts writing the file's dirty pages to disk without waiting for them, so that a later fsync
// finds less to do. Best effort: a file that cannot be opened is left to that fsync.
void start_writeback(const std::filesystem::path& path);

// Writes all bytes, continuing after short writes and interruptions.
std::expected<void, DbError> write_all(int fd, const void* data, std::size_t size);

// Removes a database file and then its "-journal", "-wal" and "-shm" side files; missing ones are skipped.
std::expected<void, DbError> remove_with_sidecars(const std::filesystem::path& path);

}  // namespace store
