// The vault database host and the process-wide lock that every database command holds.
//
// The data directory holds the live copy vault.sqlite (read-only to this program; it only ever
// changes by the rename at commit), the import copy vault.sqlite.importing while an import
// session is open, and whole-file snapshots of the live copy in snapshots/, two per vault id.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "framework/guarded.h"
#include "store/db_error.h"
#include "store/json_text.h"
#include "store/keystore.h"
#include "store/sql.h"

struct sqlite3;

namespace store {

struct ConnectionClose {
    void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

// Milliseconds since the Unix epoch; 0 before it.
using Millis = unsigned __int128;
Millis now_millis();

// Bytes that may still be written in a folder (the file system's free space for the user).
using FreeSpace = std::function<std::expected<std::uint64_t, DbError>(const std::filesystem::path&)>;

// Room an import needs beyond its copies and what the page says it will add: the rollback
// journal, the staged file being bound, the schema.
inline constexpr std::uint64_t kImportSpareBytes = std::uint64_t{16} << 20;

// The name (followed by ".<milliseconds>.sqlite") a replaced live copy is kept under in snapshots/
// when it is no vault's snapshot (no key opens it, or the page could not tell whose it was); no
// retention ever removes these.
inline constexpr std::string_view kSetAsideId = "set-aside";

struct OpenState {
    bool exists = false;
};

// Applies the raw key to a freshly opened connection and proves it opens the file: a key that
// does not fit gives WrongKey. Every copy of the key's text is wiped before this returns.
std::expected<void, DbError> apply_key(sqlite3* db, const DatabaseKey& key);

class VaultDb {
public:
    explicit VaultDb(std::filesystem::path dir, std::function<Millis()> clock = now_millis, FreeSpace free_space = {});
    VaultDb(const VaultDb&) = delete;
    VaultDb& operator=(const VaultDb&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path live_path() const { return dir_ / "vault.sqlite"; }
    std::filesystem::path importing_path() const { return dir_ / "vault.sqlite.importing"; }
    std::filesystem::path snapshots_dir() const { return dir_ / "snapshots"; }
    std::filesystem::path staging_dir() const { return dir_ / "import-files"; }

    bool live_open() const { return static_cast<bool>(conn_); }
    // Device, inode, size and both times (ns) of the live copy, or nothing when there is none or a
    // session is open (reads then see the session's copy). Every commit's rename changes it, so a
    // read the page keeps across a fresh page holds only while the stamp is the same.
    std::optional<std::string> live_stamp() const;
    bool import_open() const { return static_cast<bool>(importing_); }

    // Opens the live copy read-only when it exists; removes an import copy left by an earlier
    // process when no session is open (one that cannot be removed does not stop the reading).
    // During a session nothing is opened: every command goes to the import copy.
    std::expected<OpenState, DbError> open(KeyStore& keys);
    // Opens an import session on a copy of the live copy: an empty database when there is none,
    // or when the live copy cannot be read (no key, another key, a damaged or foreign file); such
    // a live copy is moved aside into snapshots/ at commit, never deleted. With a vault id, a
    // readable live copy is kept as a snapshot first. A key made here is stored only at commit, so
    // an import that fails leaves the secret store as it was. `incoming_bytes` is what the page
    // expects to add; an import that cannot fit fails before it writes anything large.
    // With `fresh`, the import starts from an empty database even when the live copy is readable
    // (the page replaces all there is); the live copy is then kept at commit, moved rather than
    // copied: as the named vault's snapshot, or aside under "set-aside".
    std::expected<void, DbError> import_begin(KeyStore& keys, const std::optional<std::string>& snapshot_for,
                                              std::uint64_t incoming_bytes = 0, bool fresh = false);
    // Replaces the live copy with the import copy, durably, and reopens it read-only.
    std::expected<void, DbError> import_commit(KeyStore& keys);
    // Ends the session and removes the import copy; no session open is no error.
    std::expected<void, DbError> import_abort();
    // Copies the live copy into snapshots/ and keeps the two newest of this vault. The copy is
    // complete and on disk before it takes a snapshot's name, so retention counts whole files only.
    std::expected<std::filesystem::path, DbError> snapshot(std::string_view vault_id, Millis millis);
    // Closes the live connection; an open import session stays open.
    void close_live();
    // Called with "renaming" just before the commit renames the import copy over the live copy,
    // and with "renamed" just after; tests stop the process there.
    void watch_commit(std::function<void(std::string_view)> step) { commit_step_ = std::move(step); }
    // Whether the live connection (outside a session) has stopped answering: a read that met a
    // page that does not decrypt (a damaged file) leaves it failing every later read, also when
    // that read itself answered (an integrity check reports the page rather than failing).
    bool live_broken();

    // The page's SQL. Reads go to the import copy during a session, else to the live copy.
    std::expected<JsonText, DbError> query(std::string_view sql, const nlohmann::ordered_json& params, bool first_row_only);
    // One write statement in the session; staged-file references bind their file's text.
    std::expected<nlohmann::ordered_json, DbError> run(std::string_view sql, const nlohmann::ordered_json& params);
    // Several writes in the session, all or none (run_batch).
    std::expected<nlohmann::ordered_json, DbError> run_batch(std::span<const BatchWrite> writes);
    // Any number of statements in the session, without parameters.
    std::expected<void, DbError> exec(std::string_view sql);
    // "begin", "commit" or "rollback" in the session.
    std::expected<void, DbError> transaction(std::string_view action);

private:
    // `open` with the key from `get_key` instead of the key store.
    std::expected<OpenState, DbError> open_with(const std::function<KeyStore::Got()>& get_key);
    std::expected<Connection, DbError> open_keyed(const std::filesystem::path& path, int flags, const DatabaseKey& key);
    bool live_opens_with(const DatabaseKey& key);
    std::expected<void, DbError> remove_import_leftovers();
    std::expected<void, DbError> set_aside_live(const std::string& id);
    std::expected<void, DbError> keep_newest_snapshots(std::string_view vault_id);

    std::filesystem::path dir_;
    std::function<Millis()> clock_;
    FreeSpace free_space_;
    std::function<void(std::string_view)> commit_step_;
    Connection conn_;
    Connection importing_;
    // A key made by this session's begin, stored in the key store at commit.
    std::optional<DatabaseKey> new_key_;
    // The session did not start from the live copy: commit moves it into snapshots/ under this id
    // instead of renaming over it.
    std::optional<std::string> set_aside_as_;
    // Memory for the staged files a session binds, kept from one statement to the next and given
    // back when the session ends.
    std::vector<std::string> staged_texts_;
};

// Empty until the first database command; then holds the one VaultDb until the process ends.
struct DbState : framework::Guarded<std::optional<VaultDb>> {};

}  // namespace store
