// The page's SQL: parameters, rows as JSON, staged-file references, batches, transactions, and
// the walls that keep it inside the vault file.
#include "store/sql.h"

#include <gtest/gtest.h>

#include <cmath>

#include "store/vault_db.h"
#include "store_support.h"

namespace {

using store_test::FakeKeyStore;
using store_test::FakeSecrets;
using Json = nlohmann::ordered_json;

// Each test starts inside an open import session, since exec, run and transaction need one.
class SqlTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_.import_begin(keys_, std::nullopt));
        // Column v has no declared type, so SQLite stores a bound value in the kind it arrived as,
        // which the typeof checks rely on. The id is an alias of the rowid, so it equals
        // lastInsertRowId.
        ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v); CREATE TABLE u (x UNIQUE);"));
    }
    std::filesystem::path data() const { return temp_.path() / "data"; }
    // Success and failure both come back as JSON text, so one string comparison covers either
    // outcome and a surprise error is printed in full.
    std::string rows(const std::string& sql, const Json& params = Json::array()) {
        auto result = db_.query(sql, params, false);
        return result ? result->dump() : result.error().to_json().dump();
    }
    std::string run(const std::string& sql, const Json& params) {
        auto result = db_.run(sql, params);
        return result ? result->dump() : result.error().to_json().dump();
    }
    void stage(const std::string& name, const std::string& bytes) {
        // A failed ASSERT leaves just this helper; the test that called it carries on.
        ASSERT_TRUE(store::StagedFiles(db_.staging_dir()).write(name, store_test::bytes_of(bytes), false));
    }
    // ordered_json keeps insertion order, so code must come before message for the text to equal a
    // dumped error.
    std::string sqlite_error(const std::string& text) { return Json{{"code", "sqlite"}, {"message", text}}.dump(); }

    // Members are built in this order and destroyed in reverse: the folder must exist before db_
    // takes its path and outlive it, and keys_ needs secrets_ first.
    store_test::TempDir temp_;
    FakeSecrets secrets_;
    FakeKeyStore keys_{secrets_};
    store::VaultDb db_{data()};
};

// Keys are sorted by their bytes, whatever the column order: B is 0x42, _ is 0x5F, b is 0x62 and é
// starts with 0xC3. For a repeated name the later column wins, so x is 3 and not 1 in the third
// query.
TEST_F(SqlTest, RowsHaveSortedKeysAndTheLastOfARepeatedName) {
    EXPECT_EQ(rows("SELECT 2 AS b, 1 AS a"), R"([{"a":1,"b":2}])");
    EXPECT_EQ(rows("SELECT 1 AS x, 2 AS x"), R"([{"x":2}])");
    EXPECT_EQ(rows("SELECT 1 AS x, 2 AS y, 3 AS x"), R"([{"x":3,"y":2}])");
    // Byte order: upper case before lower case, and multi-byte letters last.
    EXPECT_EQ(rows("SELECT 1 AS \"é\", 2 AS b, 3 AS \"B\", 4 AS \"_\""), R"([{"B":3,"_":4,"b":2,"é":1}])");
    // A result without rows is an empty array, not null.
    EXPECT_EQ(rows("SELECT 1 AS a WHERE 0"), "[]");
}

TEST_F(SqlTest, ValuesBecomeJson) {
    struct Case {
        const char* sql;
        const char* json;
    };
    // Integers keep all 64 bits, and 1e999 overflows to infinity, which JSON cannot express, so it
    // becomes null. In text, a bad byte or a cut-off sequence turns into one U+FFFD, so the two
    // bytes e2 82 give a single mark. Blobs become padded base64 in the standard alphabet: 01 02
    // gives AQI=, and fb ff gives +/8=. The split literal before "b" stops the compiler from
    // reading that letter as part of the hex escape.
    for (const Case& c : std::vector<Case>{
             {"SELECT NULL AS v", R"([{"v":null}])"},
             {"SELECT 9223372036854775807 AS v", R"([{"v":9223372036854775807}])"},
             {"SELECT -9223372036854775808 AS v", R"([{"v":-9223372036854775808}])"},
             {"SELECT 2.5 AS v", R"([{"v":2.5}])"},
             {"SELECT 1e999 AS v", R"([{"v":null}])"},
             {"SELECT -1e999 AS v", R"([{"v":null}])"},
             {"SELECT 'tëxt' AS v", R"([{"v":"tëxt"}])"},
             {"SELECT CAST(x'61ff62' AS TEXT) AS v", "[{\"v\":\"a\xEF\xBF\xBD" "b\"}]"},
             {"SELECT CAST(x'e282' AS TEXT) AS v", "[{\"v\":\"\xEF\xBF\xBD\"}]"},
             {"SELECT x'010203' AS v", R"([{"v":"AQID"}])"},
             {"SELECT x'0102' AS v", R"([{"v":"AQI="}])"},
             {"SELECT x'01' AS v", R"([{"v":"AQ=="}])"},
             {"SELECT x'' AS v", R"([{"v":""}])"},
             {"SELECT x'fbff' AS v", R"([{"v":"+/8="}])"},
         }) {
        EXPECT_EQ(rows(c.sql), c.json) << c.sql;
    }
}

TEST_F(SqlTest, ParametersBindByKind) {
    struct Case {
        // Kept as JSON text so that the parser decides the number's kind, just as it would for a
        // parsed parameter list.
        const char* param;
        const char* stored;  // typeof and value as read back
    };
    // Whole numbers stay integers while they fit in a signed 64-bit value. One step past either
    // end, such as 9223372036854775808, they are bound as real rather than wrapping to the other
    // sign. A number written with a fraction or exponent stays real even when it is whole, so 1e2
    // reads back as 100.0.
    for (const Case& c : std::vector<Case>{
             {"null", R"({"t":"null","v":null})"},
             {"true", R"({"t":"integer","v":1})"},
             {"false", R"({"t":"integer","v":0})"},
             {"9223372036854775807", R"({"t":"integer","v":9223372036854775807})"},
             {"-9223372036854775808", R"({"t":"integer","v":-9223372036854775808})"},
             {"9223372036854775808", R"({"t":"real","v":9.223372036854776e+18})"},
             {"-9223372036854775809", R"({"t":"real","v":-9.223372036854776e+18})"},
             {"18446744073709551616", R"({"t":"real","v":1.8446744073709552e+19})"},
             {"2.0", R"({"t":"real","v":2.0})"},
             {"1e2", R"({"t":"real","v":100.0})"},
             {"\"text\"", R"({"t":"text","v":"text"})"},
         }) {
        // An emptied table without AUTOINCREMENT starts again at rowid 1, which is why each round
        // can expect lastInsertRowId 1.
        ASSERT_TRUE(db_.exec("DELETE FROM t;"));
        ASSERT_EQ(run("INSERT INTO t (v) VALUES (?)", Json::parse(std::string("[") + c.param + "]")),
                  R"({"lastInsertRowId":1,"changes":1})") << c.param;
        EXPECT_EQ(rows("SELECT typeof(v) AS t, v FROM t"), std::string("[") + c.stored + "]") << c.param;
    }
}

TEST_F(SqlTest, OnlyPlainValuesAndReferencesInWritesAreBound) {
    const std::string refused = sqlite_error("Only null, numbers, strings and booleans can be bound");
    // The file exists, so the row with the extra key is refused for its shape and not for a
    // missing file. A reference is an object with exactly one key, stagedFile, holding a string.
    stage("a.enc", "QUJD");
    for (const char* params : {R"([[1]])", R"([{"other": "a.enc"}])", R"([{"stagedFile": 1}])",
                               R"([{"stagedFile": "a.enc", "more": 1}])", R"([{}])"}) {
        EXPECT_EQ(run("INSERT INTO t (v) VALUES (?)", Json::parse(params)), refused) << params;
        // Reads give the same refusal as writes for these shapes.
        EXPECT_EQ(rows("SELECT v FROM t WHERE v = ?", Json::parse(params)), refused) << params;
    }
    EXPECT_EQ(rows("SELECT ? AS v", Json::parse(R"([{"stagedFile": "a.enc"}])")), refused) << "reads bind no files";
    // Confirms that the refused inserts above left no row behind.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":0}])");
}

TEST_F(SqlTest, StagedFileIsBoundAsTextAndDeletedAfterSuccess) {
    stage("a.enc", "QUJD");
    stage("b.enc", "keep");
    // The file's bytes are stored as they stand: QUJD is valid base64 for ABC but is not decoded.
    // A successful statement deletes just the file it named, so b.enc stays.
    EXPECT_EQ(run("INSERT INTO t (v) VALUES (?)", Json::parse(R"([{"stagedFile": "a.enc"}])")),
              R"({"lastInsertRowId":1,"changes":1})");
    EXPECT_EQ(rows("SELECT typeof(v) AS t, v FROM t"), R"([{"t":"text","v":"QUJD"}])");
    EXPECT_FALSE(std::filesystem::exists(db_.staging_dir() / "a.enc"));
    EXPECT_TRUE(std::filesystem::exists(db_.staging_dir() / "b.enc"));

    // Named twice: bound twice, deleted once.
    stage("c.enc", "Q0NDQw==");
    // Three placeholders take three parameters here, so a repeated reference still counts once for
    // each place it fills.
    EXPECT_EQ(run("INSERT INTO t (id, v) VALUES (?, ? || ?)", Json::parse(R"([7, {"stagedFile": "c.enc"}, {"stagedFile": "c.enc"}])")),
              R"({"lastInsertRowId":7,"changes":1})");
    EXPECT_EQ(rows("SELECT v FROM t WHERE id = 7"), R"([{"v":"Q0NDQw==Q0NDQw=="}])");
}

TEST_F(SqlTest, EachStatementBindsItsOwnStagedTextsWhenTheMemoryIsUsedAgain) {
    // The long text goes first so that a leftover from it would show in the later rows: the second
    // must have length 1 and head S, not S followed by old L characters.
    const std::string longer(300000, 'L');
    stage("long.enc", longer);
    stage("short.enc", "S");
    stage("empty.enc", "");
    ASSERT_TRUE(run("INSERT INTO t (id, v) VALUES (1, ?)", Json::parse(R"([{"stagedFile": "long.enc"}])")).contains("lastInsertRowId"));
    ASSERT_TRUE(run("INSERT INTO t (id, v) VALUES (2, ?)", Json::parse(R"([{"stagedFile": "short.enc"}])")).contains("lastInsertRowId"));
    // An empty file must bind as an empty string, not NULL. In SQL, NULL || '-' || 'x' is NULL,
    // while the empty string gives "-x" with length 2.
    ASSERT_TRUE(run("INSERT INTO t (id, v) VALUES (3, ? || '-' || ?)", Json::parse(R"([{"stagedFile": "empty.enc"}, "x"])")).contains("lastInsertRowId"));
    EXPECT_EQ(rows("SELECT id, length(v) AS n, substr(v, 1, 3) AS head FROM t ORDER BY id"),
              R"([{"head":"LLL","id":1,"n":300000},{"head":"S","id":2,"n":1},{"head":"-x","id":3,"n":2}])");
}

TEST_F(SqlTest, StagedFileProblemsExecuteAndDeleteNothing) {
    stage("b.enc", "keep");
    // The explicit length keeps the trailing zero byte, which a plain C string would lose. The
    // bytes ff and fe can't occur in UTF-8, so this file isn't text.
    stage("bin.enc", std::string("\xff\xfe\x00", 3));
    struct Case {
        const char* params;
        const char* code;
        const char* message;  // empty: the system's text
    };
    for (const Case& c : std::vector<Case>{
             {R"(["x", {"stagedFile": "missing.enc"}])", "io", ""},
             {R"(["x", {"stagedFile": "../b.enc"}])", "import", "That isn't a file an import writes."},
             {R"(["x", {"stagedFile": ""}])", "import", "That isn't a file an import writes."},
             {R"(["x", {"stagedFile": "bin.enc"}])", "import", "A staged file isn't text."},
         }) {
        // The first parameter is fine and names the other staged file, which must survive too.
        Json params = Json::parse(c.params);
        // Replaces the "x" placeholder, so each case pairs a good reference with a bad one. All
        // references have to be resolved before the statement runs or a file is deleted.
        params[0] = Json{{"stagedFile", "b.enc"}};
        auto result = db_.run("INSERT INTO t (id, v) VALUES (NULL, ? || ?)", params);
        ASSERT_FALSE(result) << c.params;
        EXPECT_EQ(result.error().code, c.code) << c.params;
        // For the missing file the wording is left to the system, so just the code is compared.
        if (*c.message) {
            EXPECT_EQ(result.error().message, c.message);
        }
        EXPECT_TRUE(std::filesystem::exists(db_.staging_dir() / "b.enc"));
    }
    EXPECT_TRUE(std::filesystem::exists(db_.staging_dir() / "bin.enc"));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":0}])");

    // A statement that fails keeps its staged file for a retry.
    ASSERT_TRUE(db_.exec("INSERT INTO u VALUES ('keep');"));
    // b.enc holds "keep", the value just inserted, so the statement binds correctly and then
    // breaks the UNIQUE rule while running. The file is deleted after success, not after binding.
    auto clash = db_.run("INSERT INTO u VALUES (?)", Json::parse(R"([{"stagedFile": "b.enc"}])"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "UNIQUE constraint failed: u.x");
    EXPECT_TRUE(std::filesystem::exists(db_.staging_dir() / "b.enc"));
}

TEST_F(SqlTest, WritesRefuseRowsAndWrongShapes) {
    EXPECT_EQ(rows("SELECT 1 AS a; SELECT 2 AS b"), sqlite_error("Expected exactly one SQL statement"));
    EXPECT_EQ(rows("   -- nothing\n"), sqlite_error("Expected exactly one SQL statement"));
    // Comments and empty statements after the first one don't count as a second statement.
    EXPECT_EQ(rows("SELECT 1 AS a; -- done\n /* really */ ;"), R"([{"a":1}])");
    EXPECT_EQ(rows("SELEKT 1"), sqlite_error("near \"SELEKT\": syntax error"));
    // The count must match exactly: too many parameters are refused here and too few below, where
    // SQLite itself would leave the second placeholder NULL.
    EXPECT_EQ(run("INSERT INTO t (v) VALUES (?)", Json::parse("[1, 2]")),
              sqlite_error("Wrong number of parameters: the statement takes 1, 2 were given"));
    EXPECT_EQ(rows("SELECT ? AS a, ? AS b", Json::parse("[1]")),
              sqlite_error("Wrong number of parameters: the statement takes 2, 1 were given"));

    const std::string rows_refused = sqlite_error("The statement returns rows; only statements without rows can run here");
    EXPECT_EQ(run("SELECT 1", Json::array()), rows_refused);
    // A write with RETURNING is refused before it writes anything.
    EXPECT_EQ(run("INSERT INTO t (v) VALUES (1) RETURNING id", Json::array()), rows_refused);
    // Still zero rows, so the refused RETURNING insert left no trace.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":0}])");
    // This SELECT yields no row and passes, so for a query it is a row turning up that is refused,
    // not the presence of columns. Both numbers are 0 because no insert has run on this connection
    // yet.
    EXPECT_EQ(run("SELECT 1 WHERE 0", Json::array()), R"({"lastInsertRowId":0,"changes":0})");
}

TEST_F(SqlTest, RunResultCountsOnlyThisStatement) {
    EXPECT_EQ(run("INSERT INTO t (v) VALUES (1), (2), (3)", Json::array()), R"({"lastInsertRowId":3,"changes":3})");
    // Values 2 and 3 match, so two rows change. The last row id stays 3 because it belongs to the
    // connection's latest insert, not to this statement.
    EXPECT_EQ(run("UPDATE t SET v = 0 WHERE v > 1", Json::array()), R"({"lastInsertRowId":3,"changes":2})");
    // SQLite's own change counter keeps the UPDATE's 2 across a CREATE TABLE, so the result must
    // not simply pass that counter on.
    EXPECT_EQ(run("CREATE TABLE w (x)", Json::array()), R"({"lastInsertRowId":3,"changes":0})");
    EXPECT_EQ(run("DELETE FROM t WHERE v = 99", Json::array()), R"({"lastInsertRowId":3,"changes":0})");
    EXPECT_EQ(run("DELETE FROM t", Json::array()), R"({"lastInsertRowId":3,"changes":3})");
}

TEST_F(SqlTest, BatchStopsAtTheFirstFailure) {
    // The batch has no transaction of its own: the first insert stays, the second fails and the
    // third isn't reached. A caller who wants all or nothing has to open a transaction.
    auto batch = db_.exec("INSERT INTO t (v) VALUES ('one'); INSERT INTO nowhere VALUES (1); INSERT INTO t (v) VALUES ('three');");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().to_json().dump(), sqlite_error("no such table: nowhere"));
    EXPECT_EQ(rows("SELECT v FROM t"), R"([{"v":"one"}])");
    // Row-returning statements, comments and empty statements pass.
    EXPECT_TRUE(db_.exec("PRAGMA foreign_keys; -- check\n;; SELECT * FROM t; /* c */ INSERT INTO t (v) VALUES ('four')"));
    // The two rows are 'one' from the failed batch and 'four' from the one just run, whose last
    // statement needs no closing semicolon.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":2}])");
    EXPECT_TRUE(db_.exec(""));
}

TEST_F(SqlTest, TransactionsSpanCommands) {
    EXPECT_TRUE(db_.transaction("begin"));
    // SQLite doesn't nest transactions. The failed begin leaves the first one open, as the insert
    // and rollback below show.
    EXPECT_EQ(db_.transaction("begin").error().code, "sqlite");
    ASSERT_TRUE(db_.run("INSERT INTO t (v) VALUES (1)", Json::array()));
    EXPECT_TRUE(db_.transaction("rollback"));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":0}])");
    EXPECT_TRUE(db_.transaction("begin"));
    ASSERT_TRUE(db_.run("INSERT INTO t (v) VALUES (1)", Json::array()));
    EXPECT_TRUE(db_.transaction("commit"));
    EXPECT_EQ(db_.transaction("commit").error().to_json().dump(), sqlite_error("cannot commit - no transaction is active"));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":1}])");
}

TEST_F(SqlTest, UnknownActionsFailFirstAndWritesNeedASession) {
    // The action must match exactly, so upper case and a trailing space are refused too.
    for (const char* action : {"BEGIN", "savepoint", "", "commit "}) {
        EXPECT_EQ(db_.transaction(action).error().to_json().dump(), sqlite_error(std::string("Unknown transaction action ") + action));
    }
    // With the session ended, an unknown action still gets its own message, so the name is checked
    // before the session. After that, exec and run refuse even a plain SELECT, because it is the
    // entry point that needs the session and not the kind of SQL.
    ASSERT_TRUE(db_.import_abort());
    EXPECT_EQ(db_.transaction("savepoint").error().message, "Unknown transaction action savepoint");
    for (const char* action : {"begin", "commit", "rollback"}) EXPECT_EQ(db_.transaction(action).error().code, "read-only");
    EXPECT_EQ(db_.exec("SELECT 1").error().code, "read-only");
    EXPECT_EQ(db_.run("SELECT 1", Json::array()).error().code, "read-only");
}

// The page's SQL must not create or change any file but the vault's own, on either connection.
TEST_F(SqlTest, PageSqlCannotReachOtherFiles) {
    // This folder starts empty and most of the paths below point into it, so a file created by one
    // of the statements is caught by the is_empty check.
    std::filesystem::path outside = temp_.path() / "outside";
    std::filesystem::create_directories(outside);
    std::string target = (outside / "copy.db").string();
    std::string plain = (outside / "plain.db").string();
    std::string log = (outside / "cipher.log").string();
    // Some of these would write a second file, by attaching, exporting, vacuuming or logging;
    // others would change the key, the cipher settings or where temporary data goes.
    std::vector<std::string> attempts = {
        "ATTACH DATABASE '" + target + "' AS other",
        "ATTACH DATABASE '" + plain + "' AS plain KEY ''",
        "VACUUM INTO '" + target + "'",
        "VACUUM",
        "SELECT sqlcipher_export('main')",
        "SELECT sqlcipher_export('temp', 'main')",
        "PRAGMA rekey = 'other'",
        "PRAGMA rekey = \"x'" + std::string(64, '1') + "'\"",
        "PRAGMA key = 'other'",
        "PRAGMA hexrekey = '" + std::string(64, '2') + "'",
        "PRAGMA cipher_log = '" + log + "'",
        "PRAGMA cipher_migrate",
        "PRAGMA temp_store = FILE",
        "PRAGMA temp_store_directory = '" + outside.string() + "'",
        "SELECT load_extension('/tmp/x.so')",
    };
    ASSERT_TRUE(db_.exec("INSERT INTO t (v) VALUES ('still here');"));
    // Runs the whole list against whichever copy is current. Without an open import, exec and run
    // answer read-only whatever the SQL is, so in that state the query call is the one that tests
    // the statement itself.
    auto try_all = [&](const char* where) {
        for (const auto& sql : attempts) {
            SCOPED_TRACE(std::string(where) + ": " + sql);
            auto refused = db_.exec(sql);
            EXPECT_FALSE(refused);
            // Setting BD_SHOW_REFUSALS prints each refusal, which shows whether a statement is
            // stopped for the reason meant or just for a typing mistake in it.
            if (!refused && std::getenv("BD_SHOW_REFUSALS")) std::printf("%s | %s\n", sql.c_str(), refused.error().message.c_str());
            EXPECT_FALSE(db_.query(sql, Json::array(), false));
            if (db_.import_open()) {
                EXPECT_FALSE(db_.run(sql, Json::array()));
            }
        }
        EXPECT_TRUE(std::filesystem::is_empty(outside)) << where;
    };
    try_all("import copy");
    // The commit has to sit between the two passes: the first works on the copy being written, the
    // second on the vault that copy becomes.
    ASSERT_TRUE(db_.import_commit(keys_));
    try_all("live copy");

    // Still keyed as before: a fresh process opens it with the stored key.
    store::VaultDb next(data());
    ASSERT_TRUE(next.open(keys_));
    auto read = next.query("SELECT v FROM t", Json::array(), false);
    ASSERT_TRUE(read) << read.error().message;
    // The row written before the attempts is read with the stored key, so neither the key nor the
    // contents were altered.
    EXPECT_EQ(read->dump(), R"([{"v":"still here"}])");
}

// In this engine the page size is the cipher's: set on a new copy, it would make the committed
// vault unreadable with the stored key.
TEST(SqlGuard, PageSizeOfANewCopyStaysTheCiphers) {
    store_test::TempDir temp;
    FakeSecrets secrets;
    FakeKeyStore keys(secrets);
    store::VaultDb db(temp.path() / "data");
    ASSERT_TRUE(db.import_begin(keys, std::nullopt));
    // This is SQLite's message when its authorizer callback denies a statement.
    EXPECT_EQ(db.exec("PRAGMA page_size = 8192;").error().message, "not authorized");
    ASSERT_TRUE(db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(db.import_commit(keys));
    // Reading after the commit is the real check, since a copy with the wrong page size would not
    // open here.
    EXPECT_EQ(db.query("SELECT x FROM t", Json::array(), false)->dump(), R"([{"x":1}])");
}

TEST_F(SqlTest, OrdinaryPragmasStillWork) {
    // SQLite's own default is off, so the 1 shows that it was switched on for this connection.
    EXPECT_EQ(rows("PRAGMA foreign_keys"), R"([{"foreign_keys":1}])");
    EXPECT_TRUE(db_.exec("PRAGMA user_version = 12;"));
    EXPECT_EQ(rows("PRAGMA user_version"), R"([{"user_version":12}])");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM pragma_table_info('t')"), R"([{"n":2}])");
}

}  // namespace
