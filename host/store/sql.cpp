#include "store/sql.h"

#include <sodium.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/echo.h"
#include "store/encoding.h"
#include "store/json_text.h"

namespace store {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kNotBindable = "Only null, numbers, strings and booleans can be bound";
constexpr std::string_view kNotOneStatement = "Expected exactly one SQL statement";
constexpr std::string_view kRowsFromWrite = "The statement returns rows; only statements without rows can run here";

struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

std::unexpected<DbError> failed(sqlite3* db, int rc) { return std::unexpected(sqlite_error(db, rc)); }

// Only whitespace, semicolons and comments may follow the one statement.
bool only_filler(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
        char c = rest[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            std::size_t end = rest.find('\n', i);
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            std::size_t end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

std::expected<Statement, DbError> prepare_one(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Statement statement(raw);
    if (rc != SQLITE_OK) return failed(db, rc);
    if (!statement) return std::unexpected(DbError::sqlite(std::string(kNotOneStatement)));
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!only_filler(rest)) return std::unexpected(DbError::sqlite(std::string(kNotOneStatement)));
    return statement;
}

std::expected<void, DbError> bind_all(sqlite3* db, sqlite3_stmt* statement, const std::vector<SqlValue>& values) {
    int expected = sqlite3_bind_parameter_count(statement);
    if (static_cast<std::size_t>(expected) != values.size()) {
        return std::unexpected(DbError::sqlite("Wrong number of parameters: the statement takes " + std::to_string(expected) +
                                               ", " + std::to_string(values.size()) + " were given"));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        int index = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    return sqlite3_bind_null(statement, index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(statement, index, value);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(statement, index, value);
                } else {
                    // The text outlives the statement's run, so SQLite need not copy it.
                    return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
                }
            },
            values[i]);
        if (rc != SQLITE_OK) return failed(db, rc);
    }
    return {};
}

void append_value(std::string& out, sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: append_json_number(out, static_cast<std::int64_t>(sqlite3_column_int64(statement, column))); return;
        case SQLITE_FLOAT: append_json_number(out, sqlite3_column_double(statement, column)); return;
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            append_json_string_lossy(out, std::string_view(text ? text : "", text ? size : 0));
            return;
        }
        case SQLITE_BLOB: {
            auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
            std::size_t size = blob ? static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) : 0;
            out.push_back('"');
            if (size > 0) {
                // Encoded in place: the answer's buffer is the only copy.
                std::size_t encoded = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
                std::size_t at = out.size();
                out.resize(at + encoded);
                sodium_bin2base64(out.data() + at, encoded, blob, size, sodium_base64_VARIANT_ORIGINAL);
                out.resize(at + encoded - 1);  // the terminating NUL
            }
            out.push_back('"');
            return;
        }
        default: out.append("null"); return;
    }
}

// The columns a row is written from, each with the text that comes before its value: keys in byte
// order, and for a repeated name only its last column.
struct RowShape {
    std::vector<int> columns;
    std::vector<std::string> prefixes;  // `{"name":` for the first, `,"name":` after
};

RowShape row_shape(sqlite3_stmt* statement) {
    int count = sqlite3_column_count(statement);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        std::string key;
        append_utf8_lossy(key, name ? name : "");
        names.push_back(std::move(key));
    }
    std::vector<int> columns(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) columns[static_cast<std::size_t>(i)] = i;
    // Stable, so among equal names the later column comes last and is the one kept.
    std::stable_sort(columns.begin(), columns.end(), [&](int a, int b) { return names[a] < names[b]; });
    RowShape shape;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        bool repeated = i + 1 < columns.size() && names[columns[i]] == names[columns[i + 1]];
        if (repeated) continue;
        std::string prefix = shape.columns.empty() ? "{" : ",";
        append_json_string(prefix, names[columns[i]]);
        prefix.push_back(':');
        shape.columns.push_back(columns[i]);
        shape.prefixes.push_back(std::move(prefix));
    }
    return shape;
}

// A long list's text grows in large steps: each step costs a copy of all written before it and
// fresh pages, which together cost more than writing the rows.
void make_room(std::string& out, std::size_t row_size) {
    if (out.capacity() - out.size() >= 2 * row_size) return;
    out.reserve(std::max<std::size_t>(out.capacity() * 4, 64 * 1024));
}

void append_row(std::string& out, sqlite3_stmt* statement, const RowShape& shape) {
    if (shape.columns.empty()) {
        out.append("{}");
        return;
    }
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
        out.append(shape.prefixes[i]);
        append_value(out, statement, shape.columns[i]);
    }
    out.push_back('}');
}

std::expected<std::vector<SqlValue>, DbError> plain_values(const ordered_json& params) {
    std::vector<SqlValue> values;
    values.reserve(params.size());
    for (const auto& param : params) {
        auto value = to_value(param);
        if (!value) return std::unexpected(value.error());
        values.push_back(*value);
    }
    return values;
}

}  // namespace

std::expected<SqlValue, DbError> to_value(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return SqlValue(nullptr);
        case ordered_json::value_t::boolean: return SqlValue(std::int64_t{value.get<bool>() ? 1 : 0});
        case ordered_json::value_t::number_integer: return SqlValue(value.get<std::int64_t>());
        case ordered_json::value_t::number_unsigned: {
            auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return SqlValue(static_cast<std::int64_t>(number));
            }
            return SqlValue(static_cast<double>(number));
        }
        case ordered_json::value_t::number_float: return SqlValue(value.get<double>());
        case ordered_json::value_t::string: return SqlValue(std::string_view(value.get_ref<const std::string&>()));
        default: return std::unexpected(DbError::sqlite(std::string(kNotBindable)));
    }
}

const std::string* staged_file_reference(const ordered_json& value) {
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto member = value.find("stagedFile");
    if (member == value.end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

void confine_connection(sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_ATTACH_CREATE, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_ATTACH_WRITE, 0, nullptr);
}

namespace {

// Connection settings cannot switch off a pragma, and the engine's key and cipher pragmas would
// let the page re-key the copy (locking the host out of the vault) or write a log file anywhere.
int page_sql_guard(void*, int action, const char* first, const char* second, const char*, const char*) {
    if (action == SQLITE_PRAGMA && first) {
        static constexpr const char* kRefused[] = {
            "key",      "rekey",      "hexkey",  "hexrekey",      "textkey",     "textrekey",           "rekey_cipher",
            "kdf_iter", "fast_kdf_iter", "rekey_kdf_iter", "page_size", "temp_store", "temp_store_directory",
            "data_store_directory"};
        // The status only tells whether a page failed to decrypt; the host asks it after reads.
        if (strcasecmp(first, "cipher_status") == 0 && !second) return SQLITE_OK;
        if (strncasecmp(first, "cipher", 6) == 0) return SQLITE_DENY;
        for (const char* name : kRefused) {
            if (strcasecmp(first, name) == 0) return SQLITE_DENY;
        }
    }
    if (action == SQLITE_FUNCTION && second && strcasecmp(second, "sqlcipher_export") == 0) return SQLITE_DENY;
    return SQLITE_OK;
}

}  // namespace

void guard_page_sql(sqlite3* db) { sqlite3_set_authorizer(db, page_sql_guard, nullptr); }

std::expected<JsonText, DbError> query(sqlite3* db, std::string_view sql, const ordered_json& params, bool first_row_only) {
    auto statement = prepare_one(db, sql);
    if (!statement) return std::unexpected(statement.error());
    auto values = plain_values(params);
    if (!values) return std::unexpected(values.error());
    if (auto bound = bind_all(db, statement->get(), *values); !bound) return std::unexpected(bound.error());

    RowShape shape = row_shape(statement->get());
    JsonText rows;
    rows.text.push_back('[');
    for (bool first = true;; first = false) {
        int rc = sqlite3_step(statement->get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return failed(db, rc);
        if (!first) rows.text.push_back(',');
        std::size_t before = rows.text.size();
        append_row(rows.text, statement->get(), shape);
        if (first_row_only) break;
        make_room(rows.text, rows.text.size() - before);
    }
    rows.text.push_back(']');
    return rows;
}

std::expected<ordered_json, DbError> run_write(sqlite3* db, const StagedFiles& staged, std::string_view sql,
                                               const ordered_json& params) {
    std::vector<std::string> texts;
    return run_write(db, staged, sql, params, texts);
}

namespace {

// Statements prepared for the writes of one call, by their SQL text, which the call's arguments
// keep alive: an import repeats a few inserts thousands of times, and preparing one costs more
// than running it.
class Prepared {
public:
    explicit Prepared(sqlite3* db) : db_(db) {}

    std::expected<sqlite3_stmt*, DbError> get(std::string_view sql) {
        if (auto found = statements_.find(sql); found != statements_.end()) return found->second.get();
        auto statement = prepare_one(db_, sql);
        if (!statement) return std::unexpected(statement.error());
        return statements_.emplace(sql, std::move(*statement)).first->second.get();
    }

private:
    sqlite3* db_;
    std::unordered_map<std::string_view, Statement> statements_;
};

// Leaves a statement ready for its next binding, pointing at no text it was given.
void release(sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

// One write as run_write runs it, leaving the staged files it bound in `consumed` for the caller
// to delete once the write is sure to stay.
std::expected<ordered_json, DbError> run_one(sqlite3* db, Prepared& prepared, const StagedFiles& staged, std::string_view sql,
                                             const ordered_json& params, std::vector<std::string>& texts,
                                             std::vector<std::string>& consumed) {
    // Staged texts live in `texts` until the statement is done; the bound values view them, so the
    // list is sized before the first view is taken.
    std::size_t references = 0;
    for (const auto& param : params) references += staged_file_reference(param) ? 1 : 0;
    if (texts.size() < references) texts.resize(references);
    std::size_t bound_texts = 0;
    std::vector<std::string> names;
    std::vector<SqlValue> values;
    values.reserve(params.size());
    for (const auto& param : params) {
        if (const std::string* name = staged_file_reference(param)) {
            if (!valid_staged_name(*name)) return std::unexpected(DbError::import(import_text::kNotAStagedName));
            std::string& text = texts[bound_texts++];
            if (auto read = staged.read_into(*name, text); !read) return std::unexpected(read.error());
            if (!is_utf8(text)) return std::unexpected(DbError::import(import_text::kStagedNotText));
            names.push_back(*name);
            values.push_back(std::string_view(text));
            continue;
        }
        auto value = to_value(param);
        if (!value) return std::unexpected(value.error());
        values.push_back(*value);
    }

    auto statement = prepared.get(sql);
    if (!statement) return std::unexpected(statement.error());
    auto run = [&]() -> std::expected<sqlite3_int64, DbError> {
        if (auto bound = bind_all(db, *statement, values); !bound) return std::unexpected(bound.error());
        // A write that returns rows would already have written by the time its first row shows, and
        // then be reported as failed: refuse it before it runs.
        if (sqlite3_column_count(*statement) > 0 && !sqlite3_stmt_readonly(*statement)) {
            return std::unexpected(DbError::sqlite(std::string(kRowsFromWrite)));
        }
        sqlite3_int64 total_before = sqlite3_total_changes64(db);
        int rc = sqlite3_step(*statement);
        if (rc == SQLITE_ROW) return std::unexpected(DbError::sqlite(std::string(kRowsFromWrite)));
        if (rc != SQLITE_DONE) return failed(db, rc);
        // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, which is stale after
        // a statement that changes no rows at all.
        return sqlite3_total_changes64(db) == total_before ? 0 : sqlite3_changes64(db);
    };
    auto changes = run();
    release(*statement);
    if (!changes) return std::unexpected(changes.error());

    for (auto& name : names) consumed.push_back(std::move(name));
    ordered_json result = ordered_json::object();
    result["lastInsertRowId"] = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
    result["changes"] = static_cast<std::uint64_t>(*changes);
    return result;
}

// The page's guard, and no statement that opens or ends a transaction or savepoint: inside a
// batch such a statement would end the batch's own savepoint and let part of it stay.
int batch_sql_guard(void* context, int action, const char* first, const char* second, const char* database,
                    const char* trigger) {
    if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) return SQLITE_DENY;
    return page_sql_guard(context, action, first, second, database, trigger);
}

}  // namespace

std::expected<ordered_json, DbError> run_write(sqlite3* db, const StagedFiles& staged, std::string_view sql,
                                               const ordered_json& params, std::vector<std::string>& texts) {
    std::vector<std::string> consumed;
    Prepared prepared(db);
    auto result = run_one(db, prepared, staged, sql, params, texts, consumed);
    if (!result) return result;
    for (const auto& name : consumed) (void)staged.remove(name);
    return result;
}

std::expected<ordered_json, DbError> run_batch(sqlite3* db, const StagedFiles& staged, std::span<const BatchWrite> writes,
                                               std::vector<std::string>& texts) {
    if (auto opened = exec_own(db, "SAVEPOINT db_run_batch;"); !opened) return std::unexpected(opened.error());
    sqlite3_set_authorizer(db, batch_sql_guard, nullptr);
    std::vector<std::string> consumed;
    Prepared prepared(db);
    ordered_json results = ordered_json::array();
    std::optional<DbError> failure;
    for (std::size_t i = 0; i < writes.size() && !failure; ++i) {
        auto result = run_one(db, prepared, staged, writes[i].sql, *writes[i].params, texts, consumed);
        if (!result) {
            failure = result.error();
        } else if (writes[i].changes && result->at("changes").get<std::uint64_t>() != *writes[i].changes) {
            failure = DbError::sqlite("Write " + std::to_string(i + 1) + " of the batch changed " +
                                      std::to_string(result->at("changes").get<std::uint64_t>()) + " rows, not " +
                                      std::to_string(*writes[i].changes));
        } else {
            results.push_back(std::move(*result));
        }
    }
    sqlite3_set_authorizer(db, page_sql_guard, nullptr);
    // Outside a transaction the release is the commit, which can still fail (a deferred constraint).
    if (!failure) {
        if (auto released = exec_own(db, "RELEASE db_run_batch;"); !released) failure = released.error();
    }
    if (failure) {
        (void)exec_own(db, "ROLLBACK TO db_run_batch;");
        (void)exec_own(db, "RELEASE db_run_batch;");
        return std::unexpected(std::move(*failure));
    }
    // The staged files go only once every write stays: a failed batch can be sent again.
    std::sort(consumed.begin(), consumed.end());
    consumed.erase(std::unique(consumed.begin(), consumed.end()), consumed.end());
    for (const auto& name : consumed) (void)staged.remove(name);
    return results;
}

std::expected<void, DbError> exec_batch(sqlite3* db, std::string_view sql) {
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &tail);
        Statement statement(raw);
        if (rc != SQLITE_OK) return failed(db, rc);
        if (!tail || tail == next) break;
        next = tail;
        if (!statement) continue;  // only whitespace or a comment
        rc = sqlite3_step(statement.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed(db, rc);
    }
    return {};
}

std::expected<const char*, DbError> transaction_sql(std::string_view action) {
    if (action == "begin") return "BEGIN;";
    if (action == "commit") return "COMMIT;";
    if (action == "rollback") return "ROLLBACK;";
    return std::unexpected(DbError::sqlite("Unknown transaction action " + framework::echoed(action)));
}

std::expected<void, DbError> exec_own(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failed(db, rc);
    return {};
}

}  // namespace store
