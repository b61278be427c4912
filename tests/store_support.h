// Shared pieces of the vault store's tests: a private folder per test, a key store the test
// controls, and the environment the commands run in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/db_commands.h"
#include "store/keystore.h"

#include "temp_dir.h"

namespace store_test {

// Each test's own folder.
class TempDir : public test_support::TempDir {
public:
    // The fixed prefix goes to the shared base class, which owns the folder; this type adds
    // nothing else.
    TempDir() : test_support::TempDir("bd-store") {}
};

// The secret store's state, shared by every FakeKeyStore a test hands out.
struct FakeSecrets {
    // Empty means nothing is stored yet. The bytes may have any length, so a test can plant a key
    // of the wrong size and see get() refuse it.
    std::optional<std::vector<std::uint8_t>> secret;
    std::optional<store::DbError> failure;  // returned by every call while set
    // Both counters go up before the failure check, so a call that is refused still counts.
    int gets = 0;
    int sets = 0;
};

// Holds no state of its own, only a reference: a key set through one instance is found by the next
// one, as it would be in a real secret store. The FakeSecrets must outlive each instance.
class FakeKeyStore final : public store::KeyStore {
public:
    explicit FakeKeyStore(FakeSecrets& secrets) : secrets_(secrets) {}
    std::expected<std::optional<store::DatabaseKey>, store::DbError> get() override {
        ++secrets_.gets;
        if (secrets_.failure) return std::unexpected(*secrets_.failure);
        // Nothing stored is a success that holds an empty optional, which callers must keep apart
        // from an error.
        if (!secrets_.secret) return std::optional<store::DatabaseKey>();
        // This check has to come before the span below: a fixed-size span over a shorter vector
        // would read past its end.
        if (secrets_.secret->size() != store::DatabaseKey::kSize) {
            return std::unexpected(store::DbError::keyring("The stored database key has the wrong length"));
        }
        return std::optional<store::DatabaseKey>(
            store::DatabaseKey(std::span<const std::uint8_t, 32>(secrets_.secret->data(), 32)));
    }
    std::expected<void, store::DbError> set(const store::DatabaseKey& key) override {
        ++secrets_.sets;
        // A set that fails leaves the earlier secret as it was.
        if (secrets_.failure) return std::unexpected(*secrets_.failure);
        secrets_.secret.emplace(key.bytes().begin(), key.bytes().end());
        return {};
    }

private:
    FakeSecrets& secrets_;
};

// The three members are the data folder, the cache folder and the maker of key stores. The root
// path is copied into the lambdas, so a temporary may be passed, but the secrets are captured by
// reference and must outlive the environment. Neither folder is created here.
inline store::StoreEnv fake_env(const std::filesystem::path& root, FakeSecrets& secrets) {
    return store::StoreEnv{
        [root] { return std::expected<std::filesystem::path, store::DbError>(root / "data"); },
        [root] { return std::expected<std::filesystem::path, store::DbError>(root / "cache"); },
        [&secrets] { return std::unique_ptr<store::KeyStore>(std::make_unique<FakeKeyStore>(secrets)); },
    };
}

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one also has to check that it exists.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The parent folder must exist already: a failed open or write is not
// reported.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Only a view: the text must outlive the span, and a temporary string lasts just to the end of the
// calling expression.
inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every file of the data directory that belongs to an import copy.
inline std::vector<std::string> import_leftovers(const std::filesystem::path& data) {
    std::vector<std::string> found;
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception, so a missing data folder counts as having no leftovers.
    for (const auto& entry : std::filesystem::directory_iterator(data, error)) {
        std::string name = entry.path().filename().string();
        // The prefix also catches SQLite's side files, such as vault.sqlite.importing-wal.
        if (name.starts_with("vault.sqlite.importing")) found.push_back(name);
    }
    return found;
}

// For a call that should succeed or fail with a known code: one string comparison covers both.
inline std::string error_code_of(const store::CommandResult& result) { return result ? "ok" : result.error().code; }

// A cut-down vault schema in the page's style, the statements a migration sends.
inline constexpr const char* kSampleMigration =
    "CREATE TABLE IF NOT EXISTS migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
    "CREATE TABLE vaults (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE documents (id TEXT PRIMARY KEY, vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,"
    "  encrypted_title TEXT NOT NULL, encrypted_file_path TEXT, size REAL, thumbnail BLOB, note TEXT);"
    "CREATE INDEX idx_documents_vault_id ON documents(vault_id);"
    "INSERT INTO migrations (version, applied_at) VALUES (1, '2024-05-01T10:00:00Z');";

// The whole import the page makes, through the commands: begin, migrate, stage a file, bind it,
// commit; then the live copy is read. Checks the exact JSON the page would receive.
inline void run_sample_import(store::DbState& state, const store::StoreEnv& env) {
    using store_json = nlohmann::ordered_json;
    // Dereferenced unchecked, so the environment must be one whose data folder resolves.
    auto data = *env.data_dir();
    // The state and the data folder must be new, or "exists" would not be false. A failed ASSERT
    // returns from this helper only, so a caller that goes on afterwards must check for a fatal
    // failure itself.
    ASSERT_EQ(store::db_open(state, env)->dump(), R"({"exists":false,"stamp":null})");
    ASSERT_TRUE(store::db_import_begin(state, env, std::nullopt)) << "begin";
    ASSERT_TRUE(store::db_exec(state, env, kSampleMigration));
    ASSERT_TRUE(store::db_transaction(state, env, "begin"));
    auto vault = store::db_run(state, env, "INSERT INTO vaults (id, name, created_at) VALUES (?, ?, ?)",
                               store_json::parse(R"(["v-1", "Family", 1714557600000])"));
    ASSERT_TRUE(vault) << vault.error().message;
    // A TEXT primary key leaves SQLite's hidden row number in place, so the first row of a new
    // table reports 1.
    EXPECT_EQ(vault->dump(), R"({"lastInsertRowId":1,"changes":1})");

    std::string file_text = "eyJpdiI6IkFBQUEiLCJjdCI6IkJCQkIifQ==";
    // The 36 characters are split into 10 and 26. bytes_of gives views, so both halves are named
    // variables that outlive the requests.
    std::string head = file_text.substr(0, 10), tail = file_text.substr(10);
    store::StageWriteRequest first{"doc-1.enc", "0", true, bytes_of(head)};
    store::StageWriteRequest rest{"doc-1.enc", "1", true, bytes_of(tail)};
    ASSERT_TRUE(store::import_stage_write(env, first));
    // The second piece must land after the first in the same file; the row read back below holds
    // the two joined.
    ASSERT_TRUE(store::import_stage_write(env, rest));
    auto hash = store::import_stage_hash(env, "doc-1.enc");
    ASSERT_TRUE(hash && hash->is_string());

    // The object with "stagedFile" stands for the text of that file, which ends up in the column.
    // The blob is written as an SQL literal because JSON has no type for bytes.
    auto document = store::db_run(state, env,
                                  "INSERT INTO documents (id, vault_id, encrypted_title, encrypted_file_path, size,"
                                  " thumbnail, note) VALUES (?, ?, ?, ?, ?, x'fbff00', ?)",
                                  store_json::parse(R"(["d-1", "v-1", "dGl0bGU=", {"stagedFile": "doc-1.enc"}, 2.5, null])"));
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(document->dump(), R"({"lastInsertRowId":1,"changes":1})");
    EXPECT_FALSE(std::filesystem::exists(data / "import-files" / "doc-1.enc")) << "a consumed staged file is deleted";
    ASSERT_TRUE(store::db_transaction(state, env, "commit"));
    ASSERT_TRUE(store::db_import_commit(state, env)) << "commit";

    EXPECT_TRUE(import_leftovers(data).empty());
    auto rows = store::db_all(state, env, "SELECT * FROM documents", store_json::array());
    ASSERT_TRUE(rows) << rows.error().message;
    // Columns come back in alphabetical order, not in table order. The blob fb ff 00 becomes
    // "+/8A", which uses both special characters of the standard base64 alphabet.
    EXPECT_EQ(rows->dump(),
              R"([{"encrypted_file_path":"eyJpdiI6IkFBQUEiLCJjdCI6IkJCQkIifQ==","encrypted_title":"dGl0bGU=","id":"d-1",)"
              R"("note":null,"size":2.5,"thumbnail":"+/8A","vault_id":"v-1"}])");
    auto first_vault = store::db_first(state, env, "SELECT name, created_at, id FROM vaults WHERE id = ?",
                                       store_json::parse(R"(["v-1"])"));
    ASSERT_TRUE(first_vault);
    EXPECT_EQ(first_vault->dump(), R"({"created_at":1714557600000,"id":"v-1","name":"Family"})");

    // After the commit a write is refused even when it is sent through the reading command.
    auto write = store::db_all(state, env, "DELETE FROM documents", store_json::array());
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().to_json().dump(),
              R"({"code":"read-only","message":"The desktop copy is read-only. To add or change something, use your phone."})");

    // The next start of the program opens the same copy read-only and reads the same rows.
    store::DbState next_process;
    EXPECT_EQ(store::db_open(next_process, env)->at("exists"), true);
    EXPECT_EQ(store::db_all(next_process, env, "SELECT * FROM documents", store_json::array())->dump(), rows->dump());
    EXPECT_EQ(store::db_run(next_process, env, "DELETE FROM documents", store_json::array()).error().code, "read-only");
}

}  // namespace store_test
