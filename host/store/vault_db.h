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
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "framework/guarded.h"
#include "store/db_error.h"
#include "store/json_text.h"
#include "store/keystore.h"

struct sqlite3;

namespace store {

struct ConnectionClose {
    void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

// Milliseconds since the Unix epoch; 0 before it.
using Millis = unsigned __int128;
Millis now_millis();

struct OpenState {
    bool exists = false;
};

// Applies the raw key to a freshly opened connection and proves it opens the file: a key that
// does not fit gives WrongKey. Every copy of the key's text is wiped before this returns.
std::expected<void, DbError> apply_key(sqlite3* db, const DatabaseKey& key);

class VaultDb {
public:
    explicit VaultDb(std::filesystem::path dir, std::function<Millis()> clock = now_millis);
    VaultDb(const VaultDb&) = delete;
    VaultDb& operator=(const VaultDb&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path live_path() const { return dir_ / "vault.sqlite"; }
    std::filesystem::path importing_path() const { return dir_ / "vault.sqlite.importing"; }
    std::filesystem::path snapshots_dir() const { return dir_ / "snapshots"; }
    std::filesystem::path staging_dir() const { return dir_ / "import-files"; }

    bool live_open() const { return static_cast<bool>(conn_); }
    bool import_open() const { return static_cast<bool>(importing_); }

    // Opens the live copy read-only when it exists; removes an import copy left by an earlier
    // process when no session is open.
    std::expected<OpenState, DbError> open(KeyStore& keys);
    // Opens an import session on a copy of the live copy (an empty database when there is none,
    // or when the live copy cannot be read with the stored key). With a vault id, the live copy is
    // kept as a snapshot first.
    std::expected<void, DbError> import_begin(KeyStore& keys, const std::optional<std::string>& snapshot_for);
    // Replaces the live copy with the import copy, durably, and reopens it read-only.
    std::expected<void, DbError> import_commit(KeyStore& keys);
    // Ends the session and removes the import copy; no session open is no error.
    std::expected<void, DbError> import_abort();
    // Copies the live copy into snapshots/ and keeps the two newest of this vault.
    std::expected<std::filesystem::path, DbError> snapshot(std::string_view vault_id, Millis millis);
    // Closes the live connection; an open import session stays open.
    void close_live();

    // The page's SQL. Reads go to the import copy during a session, else to the live copy.
    std::expected<JsonText, DbError> query(std::string_view sql, const nlohmann::ordered_json& params, bool first_row_only);
    // One write statement in the session; staged-file references bind their file's text.
    std::expected<nlohmann::ordered_json, DbError> run(std::string_view sql, const nlohmann::ordered_json& params);
    // Any number of statements in the session, without parameters.
    std::expected<void, DbError> exec(std::string_view sql);
    // "begin", "commit" or "rollback" in the session.
    std::expected<void, DbError> transaction(std::string_view action);

private:
    std::expected<Connection, DbError> open_keyed(const std::filesystem::path& path, int flags, const DatabaseKey& key);
    std::expected<bool, DbError> live_opens_with(const DatabaseKey& key);

    std::filesystem::path dir_;
    std::function<Millis()> clock_;
    Connection conn_;
    Connection importing_;
    // Memory for the staged files a session binds, kept from one statement to the next and given
    // back when the session ends.
    std::vector<std::string> staged_texts_;
};

// Empty until the first database command; then holds the one VaultDb until the process ends.
struct DbState : framework::Guarded<std::optional<VaultDb>> {};

}  // namespace store
