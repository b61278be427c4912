// Vault store benchmark: reading a vault's list into JSON through db_all, and an import session
// over a large vault, each against the plainest way to do the same work, measured in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/db_commands.h"
#include "store/encoding.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The key lives in memory here: the benchmark measures the store, not the secret service.
class FixedKeyStore final : public store::KeyStore {
public:
    // Answers the same 32 bytes each time, so a vault made in one session opens again in the next.
    // BareReader spells these bytes out as hex for its own connection; changing the fill value
    // here means changing it there too.
    std::expected<std::optional<store::DatabaseKey>, store::DbError> get() override {
        std::array<std::uint8_t, 32> bytes;
        bytes.fill(0x5A);
        return std::optional<store::DatabaseKey>(store::DatabaseKey(std::span<const std::uint8_t, 32>(bytes)));
    }
    // The key handed over is dropped and success reported, since get goes on answering the fixed
    // one.
    std::expected<void, store::DbError> set(const store::DatabaseKey&) override { return {}; }
};

// Ends the whole process on a failed command, so callers carry on without testing anything.
// std::exit does not unwind the callers' locals, and whatever was written to the scratch folder
// stays there.
void check(const store::CommandResult& result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "store bench: %s failed: %s\n", what, result.error().message.c_str());
        std::exit(1);
    }
}

// Takes its own copy to sort, which leaves the caller's rounds in order. It needs at least one
// value. The rounds here are odd in number, so the result is a true middle: index 7 of 15, index 2
// of 5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A stored credential: ids, a label, and its fields sealed as the page stores them (base64 of
// nonce, ciphertext and tag, for a JSON object of 150 to 600 bytes).
std::string sealed_text(std::mt19937_64& random, std::size_t plain_size) {
    std::vector<std::uint8_t> blob(12 + plain_size + 16);
    // Random bytes take the place of real ciphertext, one draw of the generator for each byte.
    // With the fixed seeds of the callers, each run of the benchmark stores the same text.
    for (auto& b : blob) b = static_cast<std::uint8_t>(random());
    return store::base64(blob);
}

std::string uuid(std::mt19937_64& random) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Only the x places are drawn. The hyphens, the 4 of the version and the 8 of the variant
    // stay, which gives the shape of a random (version 4) UUID.
    std::string id = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
    for (char& c : id) {
        if (c == 'x') c = kHex[random() % 16];
    }
    return id;
}

// Both readers run this one text, so the ratio compares the same query. The index made below
// covers vault_id alone, which leaves the sort by updated_at as work on both sides.
const char* kListSql = "SELECT * FROM credentials WHERE vault_id = ? ORDER BY updated_at DESC";

// Builds the first vault inside an import session: schema first, then the rows, then the commit
// that makes it the vault main opens. The seed is fixed, so the rows are the same from run to run.
void fill_credentials(store::DbState& state, const store::StoreEnv& env, const std::string& vault_id) {
    std::mt19937_64 random(7);
    check(store::db_import_begin(state, env, std::nullopt), "begin");
    check(store::db_exec(state, env,
                         "CREATE TABLE credentials (id TEXT PRIMARY KEY NOT NULL, vault_id TEXT NOT NULL, label TEXT NOT NULL,"
                         " category TEXT NOT NULL, encrypted_data TEXT NOT NULL, created_at INTEGER NOT NULL,"
                         " updated_at INTEGER NOT NULL);"
                         "CREATE INDEX idx_credentials_vault_id ON credentials(vault_id);"),
          "schema");
    // One transaction around all the inserts; otherwise each of the 10,000 would be a commit of
    // its own.
    check(store::db_transaction(state, env, "begin"), "transaction");
    for (int i = 0; i < 10000; ++i) {
        // The values follow the column order of the table, as the INSERT names no columns. Plain
        // sizes run from 150 to 599 bytes, and each third row, starting with row 0, is a card.
        // updated_at grows by 7 a row, so the query's descending order is the reverse of
        // insertion.
        Json params = Json::array({uuid(random), vault_id, "Account " + std::to_string(i), i % 3 ? "login" : "card",
                                   sealed_text(random, 150 + random() % 450), 1700000000000 + i, 1700000000000 + 7 * i});
        check(store::db_run(state, env, "INSERT INTO credentials VALUES (?, ?, ?, ?, ?, ?, ?)", params), "insert");
    }
    check(store::db_transaction(state, env, "commit"), "transaction");
    check(store::db_import_commit(state, env), "commit");
}

// The floor: stepping the same query on a bare connection, kept open like the live one, and
// touching every value.
struct BareReader {
    sqlite3* db = nullptr;
    explicit BareReader(const std::filesystem::path& vault) {
        sqlite3_open_v2(vault.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        // SQLCipher takes a key written as x'...' with 64 hex digits as the raw key itself, not as
        // a passphrase to derive one from. The 32 pairs of 5a are the bytes FixedKeyStore answers.
        std::string key = "x'";
        for (int i = 0; i < 32; ++i) key += "5a";
        key += "'";
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
        // Setting a key reads nothing yet. This first query makes SQLCipher open the file with it
        // and SQLite load the schema, so that work falls outside the first timed round.
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    ~BareReader() { sqlite3_close(db); }

    // The time covers preparing, binding, stepping and finalizing, since the command it is
    // compared with also starts from the SQL text.
    double step_loop(const std::string& vault_id) {
        auto start = Clock::now();
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, kListSql, -1, &statement, nullptr);
        // SQLITE_STATIC makes SQLite keep the pointer rather than a copy; vault_id outlives the
        // statement, which is finalized before the return.
        sqlite3_bind_text(statement, 1, vault_id.c_str(), -1, SQLITE_STATIC);
        std::size_t touched = 0, rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_INTEGER) {
                    // Something from each value goes into touched, which is tested after the loop,
                    // so the compiler cannot drop the reads.
                    touched += static_cast<std::size_t>(sqlite3_column_int64(statement, c)) & 1;
                } else {
                    // The text is fetched before its length is asked for, the order SQLite wants,
                    // so that the length belongs to the form just fetched.
                    const unsigned char* text = sqlite3_column_text(statement, c);
                    touched += static_cast<std::size_t>(sqlite3_column_bytes(statement, c)) + (text ? text[0] : 0);
                }
            }
        }
        sqlite3_finalize(statement);
        double elapsed = seconds_since(start);
        // A vault that failed to open or a query that failed to prepare gives no rows, so this
        // count also catches errors of the calls above.
        if (rows != 10000 || touched == 0) {
            std::fprintf(stderr, "store bench: the step loop read %zu rows\n", rows);
            std::exit(1);
        }
        return elapsed;
    }
};

double db_all_to_json(store::DbState& state, const store::StoreEnv& env, const std::string& vault_id) {
    auto start = Clock::now();
    auto rows = store::db_all_text(state, env, kListSql, Json::array({vault_id}));
    if (!rows) {
        std::fprintf(stderr, "store bench: db_all failed: %s\n", rows.error().message.c_str());
        std::exit(1);
    }
    // What the dispatcher hands on: the rows' text itself.
    std::string reply = std::move(rows->text);
    // The clock stops before the reply is checked; the search through megabytes of text below is
    // not part of the measured work.
    double elapsed = seconds_since(start);
    std::size_t count = 0;
    // Rows are counted by how their objects open: category comes first by alphabet, though id is
    // first in the table. Quotes inside a JSON string are escaped, so a stored value cannot match
    // the pattern.
    for (std::size_t at = reply.find("{\"category\":"); at != std::string::npos; at = reply.find("{\"category\":", at + 1)) ++count;
    // Each row carries at least 178 sealed bytes, over 230 characters in base64, so a full reply
    // is well past a million characters.
    if (count != 10000 || reply.size() < 1000000) {
        std::fprintf(stderr, "store bench: db_all answered %zu rows\n", count);
        std::exit(1);
    }
    return elapsed;
}

// About 100 MB of stored file text, as an import of documents leaves it.
void fill_large_vault(store::DbState& state, const store::StoreEnv& env) {
    // Each row seals 187,500 bytes into 187,528, about 250,040 characters of base64. 400 rows make
    // some 100,016,000, just over the 100,000,000 bytes main asks of the file; fewer or smaller
    // rows would fail that test.
    std::mt19937_64 random(11);
    check(store::db_import_begin(state, env, std::nullopt), "begin");
    check(store::db_exec(state, env, "CREATE TABLE documents (id TEXT PRIMARY KEY, encrypted_file_path TEXT NOT NULL);"), "schema");
    check(store::db_transaction(state, env, "begin"), "transaction");
    for (int i = 0; i < 400; ++i) {
        check(store::db_run(state, env, "INSERT INTO documents VALUES (?, ?)", Json::array({uuid(random), sealed_text(random, 187500)})),
              "insert");
    }
    check(store::db_transaction(state, env, "commit"), "transaction");
    check(store::db_import_commit(state, env), "commit");
}

// Flushes a file or a folder to the device, as a durable copy must.
void flush(const std::filesystem::path& path, bool folder) {
    // A read-only descriptor is enough for fsync on Linux. O_DIRECTORY makes the open fail if the
    // path meant as a folder is something else.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0 || ::fsync(fd) != 0) {
        std::fprintf(stderr, "store bench: cannot flush %s\n", path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// The fair floor of a commit: the one copy it makes, made durable as the commit makes it (the
// copy's data and then its folder's entry on the device).
double run_cp(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto start = Clock::now();
    pid_t child = 0;
    // posix_spawnp wants writable char pointers, hence these local strings, which live past the
    // call.
    std::string source = from.string(), target = to.string();
    char* argv[] = {const_cast<char*>("cp"), source.data(), target.data(), nullptr};
    if (posix_spawnp(&child, "cp", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "store bench: cannot run cp\n");
        std::exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit code has meaning only if the process ended by itself, so WIFEXITED is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "store bench: cp failed\n");
        std::exit(1);
    }
    flush(to, false);
    flush(to.parent_path(), true);
    double elapsed = seconds_since(start);
    // Removed after the clock was read, so the deletion is not counted and the next round's cp
    // again writes a new file.
    std::filesystem::remove(to);
    return elapsed;
}

// Nothing is changed between begin and commit, so the time is what a session costs by itself on a
// vault of this size.
double import_session(store::DbState& state, const store::StoreEnv& env) {
    auto start = Clock::now();
    check(store::db_import_begin(state, env, std::nullopt), "begin");
    check(store::db_import_commit(state, env), "commit");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_bench <scratch folder>\n");
        return 2;
    }
    std::filesystem::path root = argv[1];
    // The lambdas hold their own copies of root. Each request for a key store makes a new one,
    // which is fine as they all answer the same key.
    store::StoreEnv env{
        [root] { return std::expected<std::filesystem::path, store::DbError>(root / "data"); },
        [root] { return std::expected<std::filesystem::path, store::DbError>(root / "cache"); },
        [] { return std::unique_ptr<store::KeyStore>(std::make_unique<FixedKeyStore>()); },
    };
    std::string vault_id = "3f2c9a1e-7b4d-4c1a-9e2f-0a1b2c3d4e5f";

    {
        // The scope closes the reader and the store's state before the data folder is removed
        // further down.
        store::DbState state;
        fill_credentials(state, env, vault_id);
        check(store::db_open(state, env), "open");
        BareReader reader(root / "data" / "vault.sqlite");
        std::vector<double> bare, commands;
        // The two readers take turns, so a change in the machine's load meets both, and the
        // medians leave out single slow rounds such as a cold first one.
        for (int round = 0; round < 15; ++round) {
            bare.push_back(reader.step_loop(vault_id));
            commands.push_back(db_all_to_json(state, env, vault_id));
        }
        // 1.00 would mean db_all is as fast as the bare loop, 2.00 that it takes twice as long.
        std::printf("store: ratio %.2f (db_all of 10,000 vault-shaped rows to JSON over a bare sqlite3 step loop)\n",
                    median(commands) / median(bare));
        std::fflush(stdout);
    }

    std::filesystem::remove_all(root / "data");
    {
        store::DbState state;
        fill_large_vault(state, env);
        auto vault = root / "data" / "vault.sqlite";
        if (std::filesystem::file_size(vault) < 100'000'000) {
            std::fprintf(stderr, "store bench: the vault is only %ju bytes\n", static_cast<std::uintmax_t>(std::filesystem::file_size(vault)));
            return 1;
        }
        std::vector<double> copies, sessions;
        for (int round = 0; round < 5; ++round) {
            copies.push_back(run_cp(vault, root / "cp-copy.sqlite"));
            sessions.push_back(import_session(state, env));
            // The commit leaves the replaced copy's blocks to be freed in the background; the next
            // measurement starts once that is done rather than sharing the disk with it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // Here too lower is better: sessions of 0.6 s against copies of 0.5 s give 1.20.
        std::printf("store: ratio %.2f (begin to commit of a 100 MB vault over cp of the file and fsync of the copy and its folder)\n",
                    median(sessions) / median(copies));
    }
    return 0;
}
