// Proves the vault database engine: SQLCipher 4.14 with a raw key, encrypted on disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Owns one connection for the length of a scope. Tests close a database by ending the block, which
// lets the next step read the file or open it afresh.
struct Db {
    sqlite3* handle = nullptr;
    explicit Db(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, flags, nullptr), SQLITE_OK);
    }
    // SQLite accepts a null handle here, so an open that gave none needs no special case.
    ~Db() { sqlite3_close_v2(handle); }
    int exec(const std::string& sql) { return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr); }
    // Gives the first column of the first row. An error, no row and NULL all come back as an empty
    // string, so a caller must expect some text to tell them apart. The value is copied before the
    // finalize, which ends the life of SQLite's own pointer.
    std::string text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            if (auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
        }
        sqlite3_finalize(statement);
        return value;
    }
};

// In this x'...' form SQLCipher takes the 64 hex digits as the 32 key bytes themselves and derives
// nothing from a passphrase.
const std::string kKey = "PRAGMA key = \"x'" + std::string(64, 'a') + "'\"";
const std::string kOtherKey = "PRAGMA key = \"x'" + std::string(64, 'b') + "'\"";

class SqlCipher : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("bd-sqlcipher-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "vault.sqlite").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(SqlCipher, RawKeyDatabaseIsVersion414AndEncrypted) {
    {
        Db db(path_);
        // The key has to be set before anything touches the database pages.
        ASSERT_EQ(db.exec(kKey), SQLITE_OK);
        EXPECT_EQ(db.text("PRAGMA cipher_version").substr(0, 6), "4.14.0");
        ASSERT_EQ(db.exec("CREATE TABLE items(secret TEXT); INSERT INTO items VALUES('hunter2')"), SQLITE_OK);
    }
    std::ifstream file(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // A plain SQLite file begins with this text, so its absence shows that the header is encrypted
    // along with the rows.
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos);

    Db reader(path_, SQLITE_OPEN_READONLY);
    ASSERT_EQ(reader.exec(kKey), SQLITE_OK);
    ASSERT_EQ(reader.exec("PRAGMA query_only = ON"), SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT secret FROM items"), "hunter2");
    EXPECT_EQ(reader.exec("INSERT INTO items VALUES('x')"), SQLITE_READONLY);
}

TEST_F(SqlCipher, WrongKeyShowsAtFirstStatement) {
    {
        // The table makes SQLite write real pages; an empty file would give the wrong key nothing
        // to fail on.
        Db db(path_);
        ASSERT_EQ(db.exec(kKey), SQLITE_OK);
        ASSERT_EQ(db.exec("CREATE TABLE t(x)"), SQLITE_OK);
    }
    Db db(path_);
    EXPECT_EQ(db.exec(kOtherKey), SQLITE_OK) << "the key is applied lazily";
    // Reading the schema needs the first page, and that is where decryption with the other key
    // fails.
    EXPECT_EQ(db.exec("SELECT count(*) FROM sqlite_schema"), SQLITE_NOTADB);
}

}  // namespace
