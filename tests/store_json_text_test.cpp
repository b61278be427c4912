// Rows written straight into JSON text must read exactly as the document tree the host built for
// them before, dumped the way answers are: the page and the tests compare these texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "framework/ipc_codec.h"
#include "store/encoding.h"
#include "store/json_text.h"
#include "store/sql.h"

namespace {

using Json = nlohmann::ordered_json;

// The rows of a statement as the document tree they used to be: keys in byte order, the last of
// a repeated name kept, text repaired, blobs in base64, non-finite numbers null.
std::string tree_answer(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a string can't do.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int count = sqlite3_column_count(statement);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string name;
        // Names are repaired before the sort, so two names with different invalid bytes can become
        // the same key and then count as repeated.
        store::append_utf8_lossy(name, sqlite3_column_name(statement, i));
        names.push_back(name);
    }
    std::vector<int> columns;
    for (int i = 0; i < count; ++i) columns.push_back(i);
    // The stable sort keeps columns of equal name in statement order, which the last-one-wins rule
    // depends on. For 1 AS x, 2 AS y, 3 AS x the order is x = 1, x = 3, y = 2, and the row ends as
    // {"x":3,"y":2}.
    std::stable_sort(columns.begin(), columns.end(), [&](int a, int b) { return names[a] < names[b]; });
    Json rows = Json::array();
    while (sqlite3_step(statement) == SQLITE_ROW) {
        Json row = Json::object();
        for (int column : columns) {
            // A new Json is null, and it stays null for SQL NULL and for a number that isn't
            // finite.
            Json value;
            switch (sqlite3_column_type(statement, column)) {
                case SQLITE_INTEGER: value = sqlite3_column_int64(statement, column); break;
                case SQLITE_FLOAT: {
                    double number = sqlite3_column_double(statement, column);
                    if (std::isfinite(number)) value = number;
                    break;
                }
                case SQLITE_TEXT: {
                    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                    std::string repaired;
                    // The text is fetched before its byte count, so the count belongs to that
                    // text. The count is needed because text may hold a zero byte: x'610062' is
                    // three bytes long, not one.
                    store::append_utf8_lossy(repaired, std::string_view(text, sqlite3_column_bytes(statement, column)));
                    value = repaired;
                    break;
                }
                case SQLITE_BLOB: {
                    auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
                    // SQLite returns a null pointer for a blob of length zero, so x'' is encoded
                    // from an empty span and becomes "" rather than null.
                    value = store::base64(std::span<const std::uint8_t>(blob, blob ? sqlite3_column_bytes(statement, column) : 0));
                    break;
                }
                default: break;
            }
            // ordered_json lists keys in the order they were first added, so the sort above is
            // what puts them in byte order.
            row[names[column]] = value;  // a later column of the same name replaces the earlier
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return framework::json_text(rows);
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned because a negative char would shift to a negative index. 0xE2
    // gives 14 and 2, written "e2".
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

class JsonTextTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
    void TearDown() override { sqlite3_close(db_); }

    // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but runs
    // on.
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }
    // On failure the error's message is returned in place of the rows, so the comparison that
    // follows shows the cause. The last argument, false, asks for all rows.
    std::string written(const std::string& sql) {
        auto rows = store::query(db_, sql, Json::array(), false);
        return rows ? rows->text : rows.error().message;
    }

    sqlite3* db_ = nullptr;
};

TEST_F(JsonTextTest, EveryKindOfValueReadsAsTheTreeDid) {
    // Column v has no declared type, so SQLite stores each value in the class it was written in
    // and converts nothing.
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v);");
    // These are SQL expressions, not values. They cover the limits of 64-bit integers, the
    // smallest and largest doubles, 1e999, which overflows to infinity and must read as null,
    // control characters, broken UTF-8, and blobs with and without padding.
    const std::vector<std::string> values = {
        "NULL", "0", "-1", "9223372036854775807", "-9223372036854775808", "0.1", "1.0", "-0.0", "2.5", "1e300", "-1e-300",
        "5e-324", "1.7976931348623157e308", "123456789.125", "1e21", "1e-7", "1e999", "-1e999", "''", "'plain ascii'",
        "'tëxt, 日本語, 🔑'", "'quote \" and backslash \\ and slash /'", "char(1, 8, 9, 10, 12, 13, 27, 31, 32, 127)",
        "char(0x2028, 0x2029, 0xfeff, 0xfffd)", "CAST(x'61ff62' AS TEXT)", "CAST(x'e282' AS TEXT)", "CAST(x'c0af' AS TEXT)",
        "CAST(x'eda080' AS TEXT)", "CAST(x'f4908080' AS TEXT)", "CAST(x'610062' AS TEXT)", "x''", "x'00'", "x'0001'", "x'fbff'",
        "x'000102'", "randomblob(1000)",
    };
    for (const auto& value : values) exec("INSERT INTO t (v) VALUES (" + value + ");");
    // Both sides read the stored rows. randomblob was evaluated once, at the insert; in the SELECT
    // itself it would give each side different bytes.
    EXPECT_EQ(written("SELECT * FROM t ORDER BY id"), tree_answer(db_, "SELECT * FROM t ORDER BY id"));
    // Spot checks in the answer's own spelling.
    EXPECT_EQ(written("SELECT char(1, 8, 9, 10, 12, 13, 31, 34, 92, 127) AS v"), "[{\"v\":\"\\u0001\\b\\t\\n\\f\\r\\u001f\\\"\\\\\x7f\"}]");
    // A real keeps its fraction, so 1.0 isn't shortened to 1, the sign of -0.0 survives, and the
    // exponent is written with its plus sign.
    EXPECT_EQ(written("SELECT 1.0 AS a, -0.0 AS b, 1e300 AS c, 0.1 AS d"), R"([{"a":1.0,"b":-0.0,"c":1e+300,"d":0.1}])");
}

TEST_F(JsonTextTest, ColumnNamesReadAsTheTreeDid) {
    // The statements cover byte order (B, _, a, b, é), repeated names, names that need escapes,
    // names with invalid UTF-8, two empty names, and a result without rows, which must still be an
    // array.
    for (const std::string sql : {
             "SELECT 1 AS b, 2 AS a, 3 AS \"B\", 4 AS \"é\", 5 AS \"_\"",
             "SELECT 1 AS x, 2 AS y, 3 AS x",
             "SELECT 1 AS \"quo\"\"te\", 2 AS \"back\\slash\", 3 AS \"new\nline\", 4 AS \"\x01\"",
             "SELECT 1 AS \"\xc3(\", 2 AS \"\xff\"",
             "SELECT 1 AS \"\" , 2 AS \"\"",
             "SELECT NULL AS v WHERE 0",
         }) {
        EXPECT_EQ(written(sql), tree_answer(db_, sql)) << sql;
    }
}

TEST_F(JsonTextTest, ManyVaultShapedRowsReadAsTheTreeDid) {
    exec("CREATE TABLE items (id TEXT PRIMARY KEY, label TEXT, kind TEXT, body TEXT, thumb BLOB, size REAL, at INTEGER, note);");
    // The fixed seed produces the same rows on each run, so a mismatch can be repeated.
    std::mt19937_64 random(21);
    // One transaction holds the 2000 inserts; otherwise each would be a transaction of its own.
    exec("BEGIN;");
    for (int i = 0; i < 2000; ++i) {
        std::string label;
        // The length is drawn once, in the loop's start, and lies between 0 and 39. The bytes take
        // any value, so labels contain invalid UTF-8 and control characters.
        for (std::size_t n = random() % 40; n > 0; --n) label += static_cast<char>(random() % 256);
        std::string body;
        // The range is 32 to 126, printable ASCII, which includes the quote and the backslash that
        // JSON must escape.
        for (std::size_t n = random() % 900; n > 0; --n) body += static_cast<char>(32 + random() % 95);
        std::string thumb;
        for (std::size_t n = random() % 64; n > 0; --n) thumb += static_cast<char>(random() % 256);
        double size = static_cast<double>(random() % 100000) / (1 + random() % 1000);
        // Random bytes go in as hex literals, so a quote or zero byte can't end the SQL early.
        // Dividing by 7.0 inside SQLite gives reals with long fractions. The shifted number lies
        // between 0 and 2^63 - 1, so subtracting 2^61 can't overflow and yields both signs. The
        // note holds a real backslash followed by t, because SQL strings have no such escape.
        exec("INSERT INTO items VALUES ('id-" + std::to_string(i) + "', CAST(x'" + hex(label) + "' AS TEXT), " +
             (i % 3 ? "'login'" : "'card'") + ", CAST(x'" + hex(body) + "' AS TEXT), x'" + hex(thumb) + "', " +
             std::to_string(size) + " / 7.0, " + std::to_string(static_cast<std::int64_t>(random() >> 1) - (1LL << 61)) + ", " +
             (i % 5 ? "NULL" : "'n\\t" + std::to_string(i) + "'") + ");");
    }
    exec("COMMIT;");
    // Ids sort as text, so id-10 comes before id-2. Any fixed order would do, as long as both
    // sides use the same one.
    const std::string sql = "SELECT * FROM items ORDER BY id";
    EXPECT_EQ(written(sql), tree_answer(db_, sql));
}

TEST_F(JsonTextTest, FirstRowOnlyStopsAfterOne) {
    exec("CREATE TABLE t (v); INSERT INTO t VALUES (1), (2);");
    // With true as the last argument the second row is left out, but the answer is still an array.
    auto first = store::query(db_, "SELECT v FROM t ORDER BY v", Json::array(), true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, R"([{"v":1}])");
}

}  // namespace
