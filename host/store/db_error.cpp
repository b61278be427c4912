/*
 * Turns failures of the store, the operating system and SQLite into DbError values that pair a
 * kind with its code and a message. The named constructors build theirs through make, while errno
 * values and error codes end in io. sqlite_error picks a kind from the result code first and asks
 * the connection for its message only when no special kind fits.
 */
#include "store/db_error.h"

#include <sqlite3.h>

#include <cstring>

#include "framework/echo.h"

namespace store {
namespace {

// Shared by key_missing and wrong_key, so only the code tells the two apart.
constexpr std::string_view kOnlyOnThisComputer =
    "Your desktop copy only opens on the computer that made it. Import your phone backup again.";

DbError make(DbErrorKind kind, std::string_view code, std::string message) {
    return DbError{kind, std::string(code), std::move(message)};
}

}  // namespace

DbError DbError::read_only() {
    return make(DbErrorKind::ReadOnly, "read-only",
                "The desktop copy is read-only. To add or change something, use your phone.");
}

DbError DbError::no_database() {
    return make(DbErrorKind::NoDatabase, "no-database",
                "There's no vault on this computer yet. Import your phone backup first.");
}

DbError DbError::keyring_unavailable() {
    return make(DbErrorKind::KeyringUnavailable, "keyring-unavailable",
                "Bryndlemar needs your desktop's keyring (GNOME Keyring or KWallet). Install one, then try again.");
}

DbError DbError::keyring(std::string_view text) {
    return make(DbErrorKind::Keyring, "keyring", "The keychain couldn't be used: " + std::string(text));
}

DbError DbError::key_missing() { return make(DbErrorKind::KeyMissing, "key-missing", std::string(kOnlyOnThisComputer)); }

DbError DbError::wrong_key() { return make(DbErrorKind::WrongKey, "wrong-key", std::string(kOnlyOnThisComputer)); }

DbError DbError::import(std::string_view text) { return make(DbErrorKind::Import, "import", std::string(text)); }

DbError DbError::sqlite(std::string text) { return make(DbErrorKind::Sqlite, "sqlite", std::move(text)); }

DbError DbError::io(std::string text) { return make(DbErrorKind::Io, "io", std::move(text)); }

DbError DbError::from_errno(int error_number) {
    char buffer[256];
    // The returned pointer is used, not buffer, since GNU strerror_r may return a static string
    // and leave buffer unwritten. ENOENT, 2, gives "No such file or directory (os error 2)".
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return io(std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

DbError DbError::from_error_code(const std::error_code& error) {
    // Values of these two categories are errno numbers here; another category's number would get
    // an unrelated description.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return from_errno(error.value());
    }
    return io(error.message());
}

nlohmann::ordered_json DbError::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["code"] = code;
    json["message"] = message;
    return json;
}

DbError sqlite_error(sqlite3* db, int result_code) {
    // The low byte is the primary code, so extended codes match too: SQLITE_READONLY_DBMOVED,
    // 1032, masks to 8, SQLITE_READONLY.
    switch (result_code & 0xff) {
        case SQLITE_READONLY: return DbError::read_only();
        case SQLITE_NOTADB: return DbError::wrong_key();
        default: break;
    }
    // SQLite's message quotes the page's SQL (a token, a name, a constraint's text), so it is cut
    // as a whole like any other echo.
    if (db && sqlite3_errcode(db) != SQLITE_OK) return DbError::sqlite(framework::echoed(sqlite3_errmsg(db)));
    // Reached with no connection or one that records no error; this text depends on the code alone
    // and quotes no SQL.
    return DbError::sqlite(sqlite3_errstr(result_code));
}

}  // namespace store
