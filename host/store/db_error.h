// The one error type of the vault store; the page receives it as {"code", "message"}.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <system_error>

struct sqlite3;

namespace store {

// In the order the page's error table lists them.
enum class DbErrorKind { ReadOnly, NoDatabase, KeyringUnavailable, Keyring, KeyMissing, WrongKey, Import, Sqlite, Io };

// The fixed texts an Import error carries.
namespace import_text {
inline constexpr std::string_view kAlreadyRunning = "An import is already running.";
inline constexpr std::string_view kNothingToFinish = "There's no import to finish.";
inline constexpr std::string_view kNotAVaultId = "That isn't a vault id.";
inline constexpr std::string_view kNotAStagedName = "That isn't a file an import writes.";
inline constexpr std::string_view kStagedNotText = "A staged file isn't text.";
inline constexpr std::string_view kNotABackup = "Choose the .bryndlemar file you made on your phone.";
inline constexpr std::string_view kBackupChanged = "The backup file changed while Bryndlemar was reading it. Choose it again.";
inline constexpr std::string_view kNoBackupPicked = "Choose the backup file first.";
inline constexpr std::string_view kNothingToDelete = "There's no backup file to delete.";
inline constexpr std::string_view kNoFileName = "No file name.";
inline constexpr std::string_view kExpectedRawBytes = "Expected raw bytes.";
}  // namespace import_text

inline constexpr std::string_view kLockPoisoned = "The database lock was poisoned";

// Built only through the named constructors, so code and message always match the kind.
struct DbError {
    DbErrorKind kind;
    std::string code;     // "read-only", "io", ...
    std::string message;  // also the display text

    static DbError read_only();
    static DbError no_database();
    static DbError keyring_unavailable();
    static DbError keyring(std::string_view text);
    static DbError key_missing();
    static DbError wrong_key();
    static DbError import(std::string_view text);
    static DbError sqlite(std::string text);
    static DbError io(std::string text);

    // An operating-system failure: its description and number.
    static DbError from_errno(int error_number);
    static DbError from_error_code(const std::error_code& error);

    // {"code", "message"}, code first.
    nlohmann::ordered_json to_json() const;
};

// A failure reported by SQLite on `db` (which may be null): read-only and not-a-database have
// their own kinds, everything else carries SQLite's message for the failing call, cut to its start
// when long (framework::echoed).
DbError sqlite_error(sqlite3* db, int result_code);

}  // namespace store
