// Runs the page's SQL on a vault connection and answers in JSON.
//
// Parameters bind by position: null, booleans (1/0), integers (INTEGER when they fit 64 bits,
// else REAL), other numbers (REAL) and strings. Rows are objects whose keys come in byte order,
// a later column replacing an earlier one of the same name; blobs are padded standard base64.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/db_error.h"
#include "store/json_text.h"
#include "store/staged_files.h"

struct sqlite3;

namespace store {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// One JSON parameter as an SQL value; strings are viewed, not copied.
std::expected<SqlValue, DbError> to_value(const nlohmann::ordered_json& value);

// The staged file a parameter names, when it is exactly {"stagedFile": <string>}.
const std::string* staged_file_reference(const nlohmann::ordered_json& value);

// Keeps the page's SQL inside this one database file: no attached databases (which also stops
// VACUUM INTO and sqlcipher_export from reaching a file), defensive mode. Call right after open.
void confine_connection(sqlite3* db);

// Refuses the pragmas that re-key the file, change its cipher, or move temporary data to disk,
// and the export function. Call after the host's own key and pragma statements.
void guard_page_sql(sqlite3* db);

// One statement; the JSON text of an array of row objects (at most one with `first_row_only`).
std::expected<JsonText, DbError> query(sqlite3* db, std::string_view sql, const nlohmann::ordered_json& params,
                                       bool first_row_only);

// One statement that returns no rows; staged-file references are read from `staged` and the files
// deleted once the statement succeeded. Answers {"lastInsertRowId", "changes"}.
std::expected<nlohmann::ordered_json, DbError> run_write(sqlite3* db, const StagedFiles& staged, std::string_view sql,
                                                         const nlohmann::ordered_json& params);
// The same, reading the staged files into `texts`, whose strings keep their memory for the next
// statement: an import binds one large file after another.
std::expected<nlohmann::ordered_json, DbError> run_write(sqlite3* db, const StagedFiles& staged, std::string_view sql,
                                                         const nlohmann::ordered_json& params, std::vector<std::string>& texts);

// One write of a batch: a statement as run_write takes it, and how many rows it must change when
// that is given.
struct BatchWrite {
    std::string_view sql;
    const nlohmann::ordered_json* params;
    std::optional<std::uint64_t> changes;
};

// The writes one after another, all or none: a write that fails, changes another number of rows
// than it must, or would open or end a transaction rolls back every write before it, and the
// staged files stay for another try. On success the staged files bound are deleted. Answers the
// RunResult of each write.
std::expected<nlohmann::ordered_json, DbError> run_batch(sqlite3* db, const StagedFiles& staged,
                                                         std::span<const BatchWrite> writes,
                                                         std::vector<std::string>& texts);

// Every statement of the text, each stepped once; stops at the first failure.
std::expected<void, DbError> exec_batch(sqlite3* db, std::string_view sql);

// The SQL of a transaction action, or a Sqlite error for an unknown one.
std::expected<const char*, DbError> transaction_sql(std::string_view action);

// Runs a statement of the host's own, without parameters or rows.
std::expected<void, DbError> exec_own(sqlite3* db, const char* sql);

}  // namespace store
