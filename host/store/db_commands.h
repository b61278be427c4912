// The bodies of the vault store's commands, ready for the dispatcher: arguments already read from
// the request, results as the JSON the page receives, failures as DbError (sent as its to_json()).
//
// Threads and locks:
// - Every function here blocks (disk, the secret store over D-Bus, waiting for the database lock):
//   run them on the command workers, never on the main thread.
// - The db_ commands hold DbState for their whole run, key-store calls and file copies included.
//   Nothing here waits for the main thread, and callers must not make a db_ command wait for it
//   either.
// - The import_stage_ commands and cache_wipe take no lock and may run beside anything.
// - An exception leaving a db_ command (only std::bad_alloc can) poisons DbState; every later
//   db_ command then fails with Io "The database lock was poisoned".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db_error.h"
#include "store/json_text.h"
#include "store/keystore.h"
#include "store/vault_db.h"

namespace store {

// What the commands need from outside. The program passes
//   StoreEnv{host::data_dir, host::cache_dir, store::os_key_store}
// tests pass folders of their own and a fake key store.
struct StoreEnv {
    std::function<std::expected<std::filesystem::path, DbError>()> data_dir;
    std::function<std::expected<std::filesystem::path, DbError>()> cache_dir;
    // Called afresh by each command that opens or replaces the database.
    std::function<std::unique_ptr<KeyStore>()> key_store;
    // Told each step of a commit (VaultDb::watch_commit); empty outside tests.
    std::function<void(std::string_view)> commit_step = {};
};

using CommandResult = std::expected<nlohmann::ordered_json, DbError>;
// Rows as finished JSON text, written without building a document first.
using RowsResult = std::expected<JsonText, DbError>;

// {"exists": bool, "stamp": the live copy's stamp (VaultDb::live_stamp) or null}
CommandResult db_open(DbState& state, const StoreEnv& env);
// The first row object, or null. `params` must be an array (refused by the dispatcher otherwise).
CommandResult db_first(DbState& state, const StoreEnv& env, std::string_view sql, const nlohmann::ordered_json& params);
// An array of row objects.
CommandResult db_all(DbState& state, const StoreEnv& env, std::string_view sql, const nlohmann::ordered_json& params);
// The same answers as JSON text, byte for byte what the documents above dump to: what the page
// receives, without a document of a large list held beside its text.
RowsResult db_first_text(DbState& state, const StoreEnv& env, std::string_view sql, const nlohmann::ordered_json& params);
RowsResult db_all_text(DbState& state, const StoreEnv& env, std::string_view sql, const nlohmann::ordered_json& params);
// {"lastInsertRowId", "changes"}; {"stagedFile": name} parameters bind that staged file's text.
CommandResult db_run(DbState& state, const StoreEnv& env, std::string_view sql, const nlohmann::ordered_json& params);
// An array of RunResult, one per write. `writes` must be an array (refused by the dispatcher
// otherwise) of {"sql": string, "params": array, "changes"?: count}; the writes run all or none
// (run_batch), and a write of another form fails the batch before anything runs.
CommandResult db_run_batch(DbState& state, const StoreEnv& env, const nlohmann::ordered_json& writes);
// null
CommandResult db_exec(DbState& state, const StoreEnv& env, std::string_view sql);
// null; action "begin", "commit" or "rollback"
CommandResult db_transaction(DbState& state, const StoreEnv& env, std::string_view action);
// null
CommandResult db_close(DbState& state, const StoreEnv& env);
// What the page tells a begin beyond the snapshot id: "bytes", what it expects the import to add
// (0 when missing), and "fresh", that the import replaces all the copy holds (false when missing).
struct BeginHints {
    std::uint64_t incoming_bytes = 0;
    bool fresh = false;
};
// null; "snapshotFor" missing and null both arrive as nullopt.
CommandResult db_import_begin(DbState& state, const StoreEnv& env, const std::optional<std::string>& snapshot_for,
                              BeginHints hints = {});
// {"stamp": the new live copy's stamp}
CommandResult db_import_commit(DbState& state, const StoreEnv& env);
// null
CommandResult db_import_abort(DbState& state, const StoreEnv& env);

// One piece of a staged file, as the byte transport received it.
struct StageWriteRequest {
    std::optional<std::string> name;    // the "bd-name" header, none when absent
    std::optional<std::string> append;  // the "bd-append" header, none when absent
    bool raw_body = true;               // false when the body came as JSON
    std::span<const std::uint8_t> body;
    // The "bd-hash" header: "1" answers as import_stage_hash does once the bytes are written, so
    // the last write of a file and its check take one call.
    std::optional<std::string> hash = std::nullopt;
};
// null, or with "bd-hash" 1 the staged file's hash as import_stage_hash gives it
CommandResult import_stage_write(const StoreEnv& env, const StageWriteRequest& request);
// null
CommandResult import_stage_delete(const StoreEnv& env, std::string_view name);
// 64 lower-case hexadecimal digits, or null when the file cannot be opened.
CommandResult import_stage_hash(const StoreEnv& env, std::string_view name);

// null
CommandResult cache_wipe(const StoreEnv& env);

// The import abort of every lock, run on the database worker after the commands sent before the
// lock: waits for DbState, ends an open import session (creating no VaultDb when there is none yet; skipped when
// the lock is poisoned), and clears the staged files before releasing the lock, so the clear
// cannot reach the files of a session begun just after. Reports nothing.
void abort_import_on_lock(DbState& state, const StoreEnv& env);

}  // namespace store
