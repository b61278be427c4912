#include "store/sql.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/encoding.h"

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

ordered_json column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(statement, column);
        case SQLITE_FLOAT: {
            double value = sqlite3_column_double(statement, column);
            if (!std::isfinite(value)) return nullptr;
            return value;
        }
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            std::string out;
            out.reserve(size);
            append_utf8_lossy(out, std::string_view(text ? text : "", size));
            return out;
        }
        case SQLITE_BLOB: {
            auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
            std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            return base64(std::span<const std::uint8_t>(blob, blob ? size : 0));
        }
        default: return nullptr;
    }
}

// The column names of a statement, with the order in which a row's keys are written: byte order,
// and for a repeated name only its last column.
struct RowShape {
    std::vector<std::string> names;  // by column
    std::vector<int> order;          // columns to read, keys ascending
};

RowShape row_shape(sqlite3_stmt* statement) {
    RowShape shape;
    int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        std::string key;
        append_utf8_lossy(key, name ? name : "");
        shape.names.push_back(std::move(key));
    }
    std::vector<int> columns(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) columns[static_cast<std::size_t>(i)] = i;
    // Stable, so among equal names the later column comes last and is the one kept.
    std::stable_sort(columns.begin(), columns.end(), [&](int a, int b) { return shape.names[a] < shape.names[b]; });
    for (std::size_t i = 0; i < columns.size(); ++i) {
        bool repeated = i + 1 < columns.size() && shape.names[columns[i]] == shape.names[columns[i + 1]];
        if (!repeated) shape.order.push_back(columns[i]);
    }
    return shape;
}

ordered_json read_row(sqlite3_stmt* statement, const RowShape& shape) {
    ordered_json row = ordered_json::object();
    auto& members = row.get_ref<ordered_json::object_t&>();
    members.reserve(shape.order.size());
    // Keys are unique and already sorted, so they are appended without a look-up.
    for (int column : shape.order) members.emplace_back(shape.names[column], column_value(statement, column));
    return row;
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

std::expected<ordered_json, DbError> query(sqlite3* db, std::string_view sql, const ordered_json& params, bool first_row_only) {
    auto statement = prepare_one(db, sql);
    if (!statement) return std::unexpected(statement.error());
    auto values = plain_values(params);
    if (!values) return std::unexpected(values.error());
    if (auto bound = bind_all(db, statement->get(), *values); !bound) return std::unexpected(bound.error());

    RowShape shape = row_shape(statement->get());
    ordered_json rows = ordered_json::array();
    for (;;) {
        int rc = sqlite3_step(statement->get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return failed(db, rc);
        rows.push_back(read_row(statement->get(), shape));
        if (first_row_only) break;
    }
    return rows;
}

std::expected<ordered_json, DbError> run_write(sqlite3* db, const StagedFiles& staged, std::string_view sql,
                                               const ordered_json& params) {
    std::vector<std::string> texts;
    return run_write(db, staged, sql, params, texts);
}

std::expected<ordered_json, DbError> run_write(sqlite3* db, const StagedFiles& staged, std::string_view sql,
                                               const ordered_json& params, std::vector<std::string>& texts) {
    // Staged texts live in `texts` until the statement is done; the bound values view them, so the
    // list is sized before the first view is taken.
    std::size_t references = 0;
    for (const auto& param : params) references += staged_file_reference(param) ? 1 : 0;
    if (texts.size() < references) texts.resize(references);
    std::vector<std::string> consumed;
    std::vector<SqlValue> values;
    for (const auto& param : params) {
        if (const std::string* name = staged_file_reference(param)) {
            if (!valid_staged_name(*name)) return std::unexpected(DbError::import(import_text::kNotAStagedName));
            std::string& text = texts[consumed.size()];
            if (auto read = staged.read_into(*name, text); !read) return std::unexpected(read.error());
            if (!is_utf8(text)) return std::unexpected(DbError::import(import_text::kStagedNotText));
            consumed.push_back(*name);
            values.push_back(std::string_view(text));
            continue;
        }
        auto value = to_value(param);
        if (!value) return std::unexpected(value.error());
        values.push_back(*value);
    }

    auto statement = prepare_one(db, sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_all(db, statement->get(), values); !bound) return std::unexpected(bound.error());
    // A write that returns rows would already have written by the time its first row shows, and
    // then be reported as failed: refuse it before it runs.
    if (sqlite3_column_count(statement->get()) > 0 && !sqlite3_stmt_readonly(statement->get())) {
        return std::unexpected(DbError::sqlite(std::string(kRowsFromWrite)));
    }

    sqlite3_int64 total_before = sqlite3_total_changes64(db);
    int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_ROW) return std::unexpected(DbError::sqlite(std::string(kRowsFromWrite)));
    if (rc != SQLITE_DONE) return failed(db, rc);
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, which is stale after
    // a statement that changes no rows at all.
    sqlite3_int64 changes = sqlite3_total_changes64(db) == total_before ? 0 : sqlite3_changes64(db);
    statement->reset();

    for (const auto& name : consumed) (void)staged.remove(name);

    ordered_json result = ordered_json::object();
    result["lastInsertRowId"] = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
    result["changes"] = static_cast<std::uint64_t>(changes);
    return result;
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
    return std::unexpected(DbError::sqlite("Unknown transaction action " + std::string(action)));
}

std::expected<void, DbError> exec_own(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failed(db, rc);
    return {};
}

}  // namespace store
