// The store's error: each kind's code and text, its JSON form, and the conversions.
#include "store/db_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace {

using store::DbError;
using store::DbErrorKind;

// Each row pairs an error built by its factory function with the kind, code and text it must
// carry. Kind and code are checked separately because they are separate fields of the error.
TEST(DbError, EachKindHasItsCodeAndText) {
    // Shared by key-missing and wrong-key: the person reads the same advice in both cases, so only
    // the code tells the two apart.
    const std::string only_here = "Your desktop copy only opens on the computer that made it. Import your phone backup again.";
    struct Case {
        DbError error;
        DbErrorKind kind;
        const char* code;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {DbError::read_only(), DbErrorKind::ReadOnly, "read-only",
              "The desktop copy is read-only. To add or change something, use your phone."},
             {DbError::no_database(), DbErrorKind::NoDatabase, "no-database",
              "There's no vault on this computer yet. Import your phone backup first."},
             {DbError::keyring_unavailable(), DbErrorKind::KeyringUnavailable, "keyring-unavailable",
              "Bryndlemar needs your desktop's keyring (GNOME Keyring or KWallet). Install one, then try again."},
             {DbError::keyring("The stored database key has the wrong length"), DbErrorKind::Keyring, "keyring",
              "The keychain couldn't be used: The stored database key has the wrong length"},
             {DbError::key_missing(), DbErrorKind::KeyMissing, "key-missing", only_here},
             {DbError::wrong_key(), DbErrorKind::WrongKey, "wrong-key", only_here},
             {DbError::import(store::import_text::kNoFileName), DbErrorKind::Import, "import", "No file name."},
             {DbError::sqlite("no such table: x"), DbErrorKind::Sqlite, "sqlite", "no such table: x"},
             {DbError::io(std::string(store::kLockPoisoned)), DbErrorKind::Io, "io", "The database lock was poisoned"},
         }) {
        EXPECT_EQ(c.error.kind, c.kind) << c.code;
        EXPECT_EQ(c.error.code, c.code);
        EXPECT_EQ(c.error.message, c.message);
        // Comparing dumps rather than parsed values also fixes the order, since ordered_json keeps
        // insertion order: code comes first, then message.
        EXPECT_EQ(c.error.to_json().dump(), nlohmann::ordered_json({{"code", c.code}, {"message", c.message}}).dump());
    }
    // The expected text is spelled out here because the loop builds its own with the same JSON
    // library.
    EXPECT_EQ(DbError::read_only().to_json().dump(),
              R"({"code":"read-only","message":"The desktop copy is read-only. To add or change something, use your phone."})");
}

// The message is the system's description with the number appended, so ENOENT, which is 2 on
// Linux, ends in "(os error 2)". An errno and a std::error_code must come out in the same form,
// both under the code io.
TEST(DbError, OperatingSystemErrorsCarryTextAndNumber) {
    EXPECT_EQ(DbError::from_errno(ENOENT).message, "No such file or directory (os error 2)");
    EXPECT_EQ(DbError::from_error_code(std::make_error_code(std::errc::permission_denied)).message,
              "Permission denied (os error 13)");
    EXPECT_EQ(DbError::from_errno(EACCES).code, "io");
}

TEST(DbError, SqliteFailuresConvertByTheirPrimaryCode) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // With extended codes on, the duplicate key is reported as SQLITE_CONSTRAINT_PRIMARYKEY (1555)
    // instead of the primary SQLITE_CONSTRAINT (19).
    sqlite3_extended_result_codes(db, 1);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    int rc = sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_CONSTRAINT_PRIMARYKEY);
    // The text is the connection's latest error message, which a later call on db could replace,
    // so the conversion comes straight after the failure and before the close.
    EXPECT_EQ(store::sqlite_error(db, rc).to_json().dump(), R"({"code":"sqlite","message":"UNIQUE constraint failed: t.id"})");
    sqlite3_close(db);

    // Extended codes reduce to their primary one.
    for (int code : {SQLITE_READONLY, SQLITE_READONLY_DBMOVED, SQLITE_READONLY_DIRECTORY}) {
        // The primary code is the low byte: SQLITE_READONLY_DBMOVED is 1032, or 4 * 256 + 8, and 8
        // is SQLITE_READONLY.
        EXPECT_EQ(store::sqlite_error(nullptr, code).code, "read-only") << code;
    }
    // SQLite gives SQLITE_NOTADB when a file doesn't read as a database. That one is sorted as a
    // wrong key, not as a plain sqlite failure.
    EXPECT_EQ(store::sqlite_error(nullptr, SQLITE_NOTADB).code, "wrong-key");
    EXPECT_EQ(store::sqlite_error(nullptr, SQLITE_FULL).message, "database or disk is full") << "the code's description";
}

}  // namespace
