#include "store/vault_db.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <vector>

#include "store/file_ops.h"
#include "store/sql.h"

namespace store {
namespace {

constexpr int kLiveFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr int kImportFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

std::unexpected<DbError> os_error(int error_number = errno) { return std::unexpected(DbError::from_errno(error_number)); }

bool file_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Closes and reports whether the close succeeded; a connection that cannot close (a statement
// still open) is left to close itself once that statement ends.
std::expected<void, DbError> close_checked(Connection connection) {
    sqlite3* db = connection.release();
    if (!db) return {};
    int rc = sqlite3_close(db);
    if (rc == SQLITE_OK) return {};
    DbError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(error);
}

bool valid_vault_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string decimal(Millis value, std::size_t min_digits) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    while (digits.size() < min_digits) digits.push_back('0');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The number of a snapshot of `id` named "<id>-<digits>.sqlite", or none for any other name.
std::optional<Millis> snapshot_number(std::string_view name, std::string_view id) {
    constexpr std::string_view kEnding = ".sqlite";
    if (!name.starts_with(id) || name.size() <= id.size() + 1 || name[id.size()] != '-' || !name.ends_with(kEnding)) {
        return std::nullopt;
    }
    std::string_view digits = name.substr(id.size() + 1, name.size() - id.size() - 1 - kEnding.size());
    if (digits.empty()) return std::nullopt;
    Millis value = 0;
    constexpr Millis kMax = ~Millis{0};
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<unsigned>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Gives `from` the name `to` as well, through a partial name so that `to` appears whole or not at
// all; false when the file system refuses the link.
bool link_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::path partial = partial_name(to);
    ::unlink(partial.c_str());
    if (::link(from.c_str(), partial.c_str()) != 0) return false;
    const bool renamed = ::rename(partial.c_str(), to.c_str()) == 0;
    // A rename between two names of one file leaves both; the partial name must not stay.
    ::unlink(partial.c_str());
    return renamed;
}

std::expected<Connection, DbError> open_connection(const std::filesystem::path& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    confine_connection(raw);
    return connection;
}

// The file at `path` held open when it is a regular file with no other name, so that the rename
// that replaces it leaves its blocks to be freed when this closes rather than during the rename.
UniqueFd hold_sole_copy(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return UniqueFd();
    return file;
}

}  // namespace

void ConnectionClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Millis now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis > 0 ? static_cast<Millis>(millis) : 0;
}

std::expected<void, DbError> apply_key(sqlite3* db, const DatabaseKey& key) {
    // The raw-key form x'<64 hex digits>', handed over directly so the key never passes through
    // the SQL parser, whose copies are not wiped.
    std::array<char, 3 + 2 * DatabaseKey::kSize> text{};
    static constexpr char kDigits[] = "0123456789abcdef";
    text[0] = 'x';
    text[1] = '\'';
    for (std::size_t i = 0; i < DatabaseKey::kSize; ++i) {
        text[2 + 2 * i] = kDigits[key.bytes()[i] >> 4];
        text[3 + 2 * i] = kDigits[key.bytes()[i] & 0x0F];
    }
    text.back() = '\'';
    int rc = sqlite3_key_v2(db, "main", text.data(), static_cast<int>(text.size()));
    sodium_memzero(text.data(), text.size());
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));

    // The key is only tried at the first read: a wrong one shows here as "not a database".
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
        DbError error = sqlite_error(db, rc);
        sqlite3_finalize(raw);
        return std::unexpected(error);
    }
    sqlite3_finalize(raw);
    return exec_own(db, "PRAGMA temp_store = MEMORY;");
}

VaultDb::VaultDb(std::filesystem::path dir, std::function<Millis()> clock, FreeSpace free_space)
    : dir_(std::move(dir)), clock_(std::move(clock)), free_space_(free_space ? std::move(free_space) : FreeSpace(free_bytes)) {}

std::expected<Connection, DbError> VaultDb::open_keyed(const std::filesystem::path& path, int flags, const DatabaseKey& key) {
    auto connection = open_connection(path, flags);
    if (!connection) return connection;
    if (auto keyed = apply_key(connection->get(), key); !keyed) return std::unexpected(keyed.error());
    return connection;
}

// Whether the live copy opens with this key: any failure (another key, a damaged or foreign file,
// a folder in its place) means the import cannot start from it.
bool VaultDb::live_opens_with(const DatabaseKey& key) { return open_keyed(live_path(), kLiveFlags, key).has_value(); }

std::expected<void, DbError> VaultDb::remove_import_leftovers() {
    if (::unlink(partial_name(importing_path()).c_str()) != 0 && errno != ENOENT) return os_error();
    return remove_with_sidecars(importing_path());
}

// Keeps the live copy (whatever it is: a vault file, a file no key opens, a folder) in snapshots/
// under `id`, where it stays; a vault's own snapshots keep their retention. A file gets a second
// name there, so it stays the live copy until the commit's rename replaces it in one step; only
// what no rename can replace (a folder) is moved out of the way first.
std::expected<void, DbError> VaultDb::set_aside_live(const std::string& id) {
    struct stat info {};
    if (::lstat(live_path().c_str(), &info) != 0) return errno == ENOENT ? std::expected<void, DbError>() : os_error();
    std::filesystem::path folder = snapshots_dir();
    if (auto made = make_private_dirs(folder); !made) return made;
    // "set-aside.<ms>.sqlite" has a dot where a snapshot has a hyphen, so no vault's retention
    // ever counts it.
    const bool own_name = id == kSetAsideId;
    std::filesystem::path aside = folder / (id + (own_name ? "." : "-") + decimal(clock_(), 13) + ".sqlite");
    if (!S_ISREG(info.st_mode) || ::link(live_path().c_str(), aside.c_str()) != 0) {
        if (::rename(live_path().c_str(), aside.c_str()) != 0) return os_error();
    }
    if (auto synced = fsync_path(folder, true); !synced) return synced;
    if (own_name) return {};
    return keep_newest_snapshots(id);
}

std::optional<std::string> VaultDb::live_stamp() const {
    struct stat info {};
    if (importing_ || ::stat(live_path().c_str(), &info) != 0) return std::nullopt;
    auto ns = [](const struct timespec& at) {
        return std::to_string(static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec);
    };
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           ns(info.st_mtim) + ":" + ns(info.st_ctim);
}

std::expected<OpenState, DbError> VaultDb::open(KeyStore& keys) {
    return open_with([&keys] { return keys.get(); });
}

std::expected<OpenState, DbError> VaultDb::open_with(const std::function<KeyStore::Got()>& get_key) {
    if (conn_) return OpenState{true};
    // The session's copy serves every command; the live copy may be the unreadable file it replaces.
    if (importing_) return OpenState{file_exists(live_path())};
    // A leftover that cannot be removed (a read-only folder) harms no reading; the next begin
    // tries again and reports it.
    (void)remove_import_leftovers();
    if (!file_exists(live_path())) return OpenState{false};

    auto key = get_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(DbError::key_missing());

    auto connection = open_keyed(live_path(), kLiveFlags, **key);
    if (!connection) return std::unexpected(connection.error());
    if (auto query_only = exec_own(connection->get(), "PRAGMA query_only = ON;"); !query_only) {
        return std::unexpected(query_only.error());
    }
    guard_page_sql(connection->get());
    conn_ = std::move(*connection);
    return OpenState{true};
}

std::expected<void, DbError> VaultDb::import_begin(KeyStore& keys, const std::optional<std::string>& snapshot_for,
                                                   std::uint64_t incoming_bytes, bool fresh) {
    if (importing_) return std::unexpected(DbError::import(import_text::kAlreadyRunning));
    new_key_.reset();
    set_aside_as_.reset();

    auto stored = keys.get();
    if (!stored) return std::unexpected(stored.error());
    std::optional<DatabaseKey> made_key;
    if (!stored->has_value()) {
        auto made = new_key();
        if (!made) return std::unexpected(made.error());
        made_key = std::move(*made);
    }
    const DatabaseKey& key = made_key ? *made_key : **stored;

    if (auto made = make_private_dirs(dir_); !made) return made;
    if (auto removed = remove_import_leftovers(); !removed) return removed;

    struct stat live {};
    const bool live_present = ::stat(live_path().c_str(), &live) == 0;
    if (live_present && snapshot_for && !valid_vault_id(*snapshot_for)) {
        return std::unexpected(DbError::import(import_text::kNotAVaultId));
    }
    // A live copy the key cannot open would make every import fail on its copy: such an import
    // starts from an empty database, like one the page asks to start afresh, and the live file
    // is kept aside at commit rather than copied now.
    const bool readable = live_present && !made_key && live_opens_with(key);
    const bool copy = readable && !fresh;
    const std::uint64_t live_bytes = copy ? static_cast<std::uint64_t>(live.st_size) : 0;
    const bool take_snapshot = copy && snapshot_for.has_value();

    // Checked before any copy: on a disk that cannot hold the import, nothing large is written.
    const std::uint64_t needed = (take_snapshot ? live_bytes : 0) + live_bytes + incoming_bytes + kImportSpareBytes;
    if (auto free = free_space_(dir_); free && *free < needed) return os_error(ENOSPC);

    if (copy) {
        if (auto copied = copy_into_place(live_path(), importing_path(), false); !copied) return copied;
        // Taken after the copy, so that a begin that fails for want of room leaves no snapshot.
        if (take_snapshot) {
            if (auto taken = snapshot(*snapshot_for, clock_()); !taken) {
                (void)remove_with_sidecars(importing_path());
                return std::unexpected(taken.error());
            }
        }
    } else {
        // SQLite would create the file world-readable; an empty file is an empty database.
        UniqueFd created(::open(importing_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
        if (!created) return os_error();
        if (auto closed = created.close(); !closed) return closed;
    }

    auto connection = open_connection(importing_path(), kImportFlags);
    if (!connection) return std::unexpected(connection.error());
    if (auto keyed = apply_key(connection->get(), key); !keyed) {
        connection->reset();
        (void)remove_with_sidecars(importing_path());
        return std::unexpected(keyed.error());
    }
    // The import copy is made durable once, at the commit, before it replaces the live copy; an
    // import cut short is thrown away, so its transactions need no syncing of their own.
    if (auto settings = exec_own(connection->get(), "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; PRAGMA foreign_keys = ON;");
        !settings) {
        return std::unexpected(settings.error());
    }
    guard_page_sql(connection->get());
    importing_ = std::move(*connection);
    new_key_ = std::move(made_key);
    // A vault's readable copy becomes its snapshot; anything else is kept under a name of its own
    // that no retention touches.
    if (live_present && !copy) set_aside_as_ = readable && snapshot_for ? *snapshot_for : std::string(kSetAsideId);
    return {};
}

std::expected<void, DbError> VaultDb::import_commit(KeyStore& keys) {
    std::vector<std::string>().swap(staged_texts_);
    Connection importing = std::move(importing_);
    std::optional<DatabaseKey> made_key = std::exchange(new_key_, std::nullopt);
    std::optional<std::string> set_aside_as = std::exchange(set_aside_as_, std::nullopt);
    if (!importing) return std::unexpected(DbError::import(import_text::kNothingToFinish));
    // The close rolls back a transaction still open; only a clean close leaves a file that is whole
    // without its journal.
    if (auto closed = close_checked(std::move(importing)); !closed) return closed;
    conn_.reset();

    // The reopen's key is asked for while the copy is flushed and renamed: the key store's round
    // trip and the disk's are the commit's two slow steps. The answer is taken only by the reopen,
    // after the rename, as if it were asked then; a key this session made is stored first and then
    // asked for as ever. Without a thread to spare, it is asked for then.
    std::future<KeyStore::Got> reopen_key;
    if (!made_key) {
        try {
            reopen_key = std::async(std::launch::async, [&keys] { return keys.get(); });
        } catch (const std::system_error&) {
        }
    }

    // Data first, then the key that opens it, then the name, then the folder entry: after a power
    // cut the live copy is either the old file or the whole new one.
    if (auto synced = fsync_path(importing_path(), false); !synced) return synced;
    if (made_key) {
        if (auto set = keys.set(*made_key); !set) return set;
    }
    if (set_aside_as) {
        if (auto aside = set_aside_live(*set_aside_as); !aside) return aside;
    }
    UniqueFd replaced = hold_sole_copy(live_path());
    if (commit_step_) commit_step_("renaming");
    if (::rename(importing_path().c_str(), live_path().c_str()) != 0) return os_error();
    if (auto synced = fsync_path(dir_, true); !synced) return synced;
    if (commit_step_) commit_step_("renamed");
    // Freeing a large file's blocks takes as long as flushing them; the commit does not wait for it.
    // Without a thread to spare, the copy is freed here when its descriptor closes.
    if (replaced) {
        try {
            std::thread([held = std::move(replaced)]() mutable { (void)held.close(); }).detach();
        } catch (const std::system_error&) {
        }
    }

    auto opened = reopen_key.valid() ? open_with([&reopen_key] { return reopen_key.get(); }) : open(keys);
    if (!opened) return std::unexpected(opened.error());
    return {};
}

std::expected<void, DbError> VaultDb::import_abort() {
    std::vector<std::string>().swap(staged_texts_);
    importing_.reset();
    new_key_.reset();
    set_aside_as_.reset();
    return remove_with_sidecars(importing_path());
}

std::expected<std::filesystem::path, DbError> VaultDb::snapshot(std::string_view vault_id, Millis millis) {
    if (!valid_vault_id(vault_id)) return std::unexpected(DbError::import(import_text::kNotAVaultId));
    std::filesystem::path folder = snapshots_dir();
    if (auto made = make_private_dirs(folder); !made) return std::unexpected(made.error());
    std::filesystem::path target = folder / (std::string(vault_id) + "-" + decimal(millis, 13) + ".sqlite");
    // Kept on disk before the commit can replace the live copy it preserves. The live copy is never
    // written in place, only replaced whole by a commit's rename, so a second name for it keeps it
    // as it is now without copying it; where the file system has no hard links it is copied, and a
    // copy cut short (a full disk) never takes the name of a snapshot.
    if (!link_into_place(live_path(), target)) {
        if (auto copy = copy_into_place(live_path(), target, true); !copy) return std::unexpected(copy.error());
    }
    if (auto synced = fsync_path(folder, true); !synced) return std::unexpected(synced.error());
    if (auto kept = keep_newest_snapshots(vault_id); !kept) return std::unexpected(kept.error());
    return target;
}

std::expected<void, DbError> VaultDb::keep_newest_snapshots(std::string_view vault_id) {
    std::filesystem::path folder = snapshots_dir();
    std::error_code error;
    std::filesystem::directory_iterator listing(folder, error);
    if (error) return std::unexpected(DbError::from_error_code(error));
    std::vector<std::pair<Millis, std::filesystem::path>> kept;
    for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::string name = it->path().filename().string();
        if (auto number = snapshot_number(name, vault_id)) {
            kept.emplace_back(*number, it->path());
        } else if (name.ends_with(".sqlite.partial") && snapshot_number(name.substr(0, name.size() - 8), vault_id)) {
            // A copy an earlier process did not finish.
            ::unlink(it->path().c_str());
        }
    }
    if (error) return std::unexpected(DbError::from_error_code(error));
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 2; i < kept.size(); ++i) {
        if (::unlink(kept[i].second.c_str()) != 0) return os_error();
    }
    return {};
}

void VaultDb::close_live() { conn_.reset(); }

bool VaultDb::live_broken() {
    if (importing_ || !conn_) return false;
    // The cipher's own status, worked out as the statement is prepared: it reads no page and takes
    // no lock, so it is cheap enough to ask after every read.
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(conn_.get(), "PRAGMA cipher_status", -1, &raw, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(raw);
    const unsigned char* status = rc == SQLITE_ROW ? sqlite3_column_text(raw, 0) : nullptr;
    const bool healthy = status && status[0] == '1' && status[1] == '\0';
    sqlite3_finalize(raw);
    return !healthy;
}

std::expected<JsonText, DbError> VaultDb::query(std::string_view sql, const nlohmann::ordered_json& params,
                                                bool first_row_only) {
    sqlite3* db = importing_ ? importing_.get() : conn_.get();
    if (!db) return std::unexpected(DbError::no_database());
    return store::query(db, sql, params, first_row_only);
}

std::expected<nlohmann::ordered_json, DbError> VaultDb::run(std::string_view sql, const nlohmann::ordered_json& params) {
    if (!importing_) return std::unexpected(DbError::read_only());
    return run_write(importing_.get(), StagedFiles(staging_dir()), sql, params, staged_texts_);
}

std::expected<nlohmann::ordered_json, DbError> VaultDb::run_batch(std::span<const BatchWrite> writes) {
    if (!importing_) return std::unexpected(DbError::read_only());
    return store::run_batch(importing_.get(), StagedFiles(staging_dir()), writes, staged_texts_);
}

std::expected<void, DbError> VaultDb::exec(std::string_view sql) {
    if (!importing_) return std::unexpected(DbError::read_only());
    return exec_batch(importing_.get(), sql);
}

std::expected<void, DbError> VaultDb::transaction(std::string_view action) {
    auto statement = transaction_sql(action);
    if (!statement) return std::unexpected(statement.error());
    if (!importing_) return std::unexpected(DbError::read_only());
    auto done = exec_own(importing_.get(), *statement);
    // The import's rows are in the file now: they go to the disk while the page finishes the
    // import, and the commit's fsync waits only for what is left.
    if (done && action == "commit") start_writeback(importing_path());
    return done;
}

}  // namespace store
