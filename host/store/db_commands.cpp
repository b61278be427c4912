#include "store/db_commands.h"

#include <optional>
#include <utility>
#include <vector>

#include "store/cache_wipe.h"
#include "store/staged_files.h"

namespace store {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kNotABatchWrite = "Each write of a batch is {\"sql\": text, \"params\": list} with at most a \"changes\" count";

// Runs `operation` on the one VaultDb with DbState held, creating the VaultDb on first use.
template <class Result = CommandResult, class Operation>
Result with_db(DbState& state, const StoreEnv& env, Operation&& operation) {
    auto lock = state.lock();
    if (lock.poisoned()) return std::unexpected(DbError::io(std::string(kLockPoisoned)));
    if (!lock->has_value()) {
        auto dir = env.data_dir();
        if (!dir) return std::unexpected(dir.error());
        // Staged files of an earlier process have no session to belong to.
        (void)StagedFiles::in_data_dir(*dir).clear();
        lock->emplace(*dir);
        if (env.commit_step) (*lock)->watch_commit(env.commit_step);
    }
    return std::forward<Operation>(operation)(**lock);
}

ordered_json stamp_of(const VaultDb& db) {
    auto stamp = db.live_stamp();
    return stamp ? ordered_json(*stamp) : ordered_json(nullptr);
}

CommandResult null_or_error(std::expected<void, DbError> result) {
    if (!result) return std::unexpected(result.error());
    return ordered_json(nullptr);
}

// Lower-case hex SHA-256 of a staged file, or null when it cannot be opened.
CommandResult staged_hash(const StagedFiles& staged, std::string_view name) {
    auto hash = staged.sha256(name);
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) return ordered_json(nullptr);
    return ordered_json(std::move(**hash));
}

// The text read back in its own key order; it dumps to the same bytes.
CommandResult as_document(RowsResult rows) {
    if (!rows) return std::unexpected(rows.error());
    return ordered_json::parse(rows->text);
}

// A read that met a damaged page leaves the live connection failing every later read, whether it
// failed itself or answered (an integrity check reports the page); a fresh connection reads the
// rest of the copy again. Asked after every read: a read that fails for no fault of its own would
// otherwise be taken by the page for what the copy holds (no vault, say).
void recover_live(VaultDb& db, const StoreEnv& env) {
    if (!db.live_broken()) return;
    db.close_live();
    auto keys = env.key_store();
    (void)db.open(*keys);
}

bool is_header_text(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 32 && byte <= 126))) return false;
    }
    return true;
}

}  // namespace

CommandResult db_open(DbState& state, const StoreEnv& env) {
    return with_db(state, env, [&](VaultDb& db) -> CommandResult {
        auto keys = env.key_store();
        auto opened = db.open(*keys);
        if (!opened) return std::unexpected(opened.error());
        ordered_json result = ordered_json::object();
        result["exists"] = opened->exists;
        result["stamp"] = stamp_of(db);
        return result;
    });
}

RowsResult db_first_text(DbState& state, const StoreEnv& env, std::string_view sql, const ordered_json& params) {
    return with_db<RowsResult>(state, env, [&](VaultDb& db) -> RowsResult {
        auto rows = db.query(sql, params, true);
        recover_live(db, env);
        if (!rows) return rows;
        // The array of at most one row, without its brackets.
        if (rows->text == "[]") return JsonText{"null"};
        rows->text.pop_back();
        rows->text.erase(0, 1);
        return rows;
    });
}

RowsResult db_all_text(DbState& state, const StoreEnv& env, std::string_view sql, const ordered_json& params) {
    return with_db<RowsResult>(state, env, [&](VaultDb& db) {
        auto rows = db.query(sql, params, false);
        recover_live(db, env);
        return rows;
    });
}

CommandResult db_first(DbState& state, const StoreEnv& env, std::string_view sql, const ordered_json& params) {
    return as_document(db_first_text(state, env, sql, params));
}

CommandResult db_all(DbState& state, const StoreEnv& env, std::string_view sql, const ordered_json& params) {
    return as_document(db_all_text(state, env, sql, params));
}

CommandResult db_run(DbState& state, const StoreEnv& env, std::string_view sql, const ordered_json& params) {
    return with_db(state, env, [&](VaultDb& db) { return db.run(sql, params); });
}

CommandResult db_run_batch(DbState& state, const StoreEnv& env, const ordered_json& writes) {
    std::vector<BatchWrite> batch;
    batch.reserve(writes.size());
    for (const auto& write : writes) {
        auto sql = write.is_object() ? write.find("sql") : write.end();
        auto params = write.is_object() ? write.find("params") : write.end();
        auto changes = write.is_object() ? write.find("changes") : write.end();
        bool known_members = write.is_object() && write.size() == 2 + (changes != write.end() ? 1 : 0);
        if (!known_members || sql == write.end() || !sql->is_string() || params == write.end() || !params->is_array() ||
            (changes != write.end() && !changes->is_number_unsigned())) {
            return std::unexpected(DbError::sqlite(std::string(kNotABatchWrite)));
        }
        std::optional<std::uint64_t> count;
        if (changes != write.end()) count = changes->get<std::uint64_t>();
        batch.push_back({sql->get_ref<const std::string&>(), &*params, count});
    }
    return with_db(state, env, [&](VaultDb& db) { return db.run_batch(batch); });
}

CommandResult db_exec(DbState& state, const StoreEnv& env, std::string_view sql) {
    return with_db(state, env, [&](VaultDb& db) { return null_or_error(db.exec(sql)); });
}

CommandResult db_transaction(DbState& state, const StoreEnv& env, std::string_view action) {
    return with_db(state, env, [&](VaultDb& db) { return null_or_error(db.transaction(action)); });
}

CommandResult db_close(DbState& state, const StoreEnv& env) {
    return with_db(state, env, [](VaultDb& db) {
        db.close_live();
        return CommandResult(ordered_json(nullptr));
    });
}

CommandResult db_import_begin(DbState& state, const StoreEnv& env, const std::optional<std::string>& snapshot_for,
                              BeginHints hints) {
    auto dir = env.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return with_db(state, env, [&](VaultDb& db) -> CommandResult {
        // A begin that overlaps a running session fails before it clears anything: the staged
        // files belong to that session.
        if (db.import_open()) return std::unexpected(DbError::import(import_text::kAlreadyRunning));
        if (auto cleared = StagedFiles(db.staging_dir()).clear(); !cleared) return std::unexpected(cleared.error());
        auto keys = env.key_store();
        return null_or_error(db.import_begin(*keys, snapshot_for, hints.incoming_bytes, hints.fresh));
    });
}

CommandResult db_import_commit(DbState& state, const StoreEnv& env) {
    return with_db(state, env, [&](VaultDb& db) -> CommandResult {
        auto keys = env.key_store();
        auto committed = db.import_commit(*keys);
        // Still under the lock, so a session begun right after keeps its staged files.
        (void)StagedFiles(db.staging_dir()).clear();
        if (!committed) return std::unexpected(committed.error());
        // Taken under the same lock as the rename, so it is the stamp of this commit's file.
        ordered_json result = ordered_json::object();
        result["stamp"] = stamp_of(db);
        return result;
    });
}

CommandResult db_import_abort(DbState& state, const StoreEnv& env) {
    return with_db(state, env, [](VaultDb& db) {
        auto aborted = db.import_abort();
        (void)StagedFiles(db.staging_dir()).clear();
        return null_or_error(std::move(aborted));
    });
}

CommandResult import_stage_write(const StoreEnv& env, const StageWriteRequest& request) {
    if (!request.name || !is_header_text(*request.name)) return std::unexpected(DbError::import(import_text::kNoFileName));
    bool append = request.append && *request.append == "1";
    if (!request.raw_body) return std::unexpected(DbError::import(import_text::kExpectedRawBytes));
    auto dir = env.data_dir();
    if (!dir) return std::unexpected(dir.error());
    auto staged = StagedFiles::in_data_dir(*dir);
    if (auto written = staged.write(*request.name, request.body, append); !written) return std::unexpected(written.error());
    if (request.hash && *request.hash == "1") return staged_hash(staged, *request.name);
    return ordered_json(nullptr);
}

CommandResult import_stage_delete(const StoreEnv& env, std::string_view name) {
    auto dir = env.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return null_or_error(StagedFiles::in_data_dir(*dir).remove(name));
}

CommandResult import_stage_hash(const StoreEnv& env, std::string_view name) {
    auto dir = env.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return staged_hash(StagedFiles::in_data_dir(*dir), name);
}

CommandResult cache_wipe(const StoreEnv& env) {
    auto cache = env.cache_dir();
    if (!cache) return std::unexpected(cache.error());
    auto data = env.data_dir();
    if (!data) return std::unexpected(data.error());
    return null_or_error(wipe_cache(*cache, *data));
}

void abort_import_on_lock(DbState& state, const StoreEnv& env) {
    auto lock = state.lock();
    if (!lock.poisoned() && lock->has_value()) (void)(*lock)->import_abort();
    if (auto dir = env.data_dir()) (void)StagedFiles::in_data_dir(*dir).clear();
}

}  // namespace store
