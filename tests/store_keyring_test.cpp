// The key store against a real Secret Service (GNOME Keyring in a private session; see
// with_keyring.sh), and a whole import that keeps its key there.
#include "store/keystore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "store/db_commands.h"
#include "store_support.h"

namespace {

using Json = nlohmann::ordered_json;

// The schema is built on the first call and lives until the program ends, so the pointer stays
// valid. SECRET_SCHEMA_DONT_MATCH_NAME makes lookups go by service and account alone; without it,
// entries stored under another schema name wouldn't be found.
const SecretSchema* entry_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "bryndlemar.test";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // An attribute without a name marks the end of the list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// libsecret takes C strings, so the constants are copied into std::string. The temporaries live
// until the end of the full call, which is long enough for their c_str() pointers.
std::string service_name() { return std::string(store::kKeyService); }
std::string account_name() { return std::string(store::kKeyAccount); }

// What the secret store holds for the program's entry, as raw bytes; none when there is no entry.
std::optional<std::string> stored_secret() {
    GError* error = nullptr;
    // The last nullptr ends the variable list of attributes and must stay. A null result without
    // an error means that no entry matched.
    SecretValue* value = secret_password_lookup_binary_sync(entry_schema(), nullptr, &error, "service", service_name().c_str(),
                                                            "account", account_name().c_str(), nullptr);
    EXPECT_EQ(error, nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the SecretValue, so they are copied before the unref, and by length,
    // since a key may contain zero bytes.
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
}

void store_secret(const std::string& bytes) {
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_binary_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, "test", value, nullptr, &error,
                                                  "service", service_name().c_str(), "account", account_name().c_str(), nullptr));
    secret_value_unref(value);
}

void clear_secret() {
    GError* error = nullptr;
    // The return value is ignored because it only says whether something was removed, and an empty
    // keyring is fine here. Only the error counts.
    secret_password_clear_sync(entry_schema(), nullptr, &error, "service", service_name().c_str(), "account",
                               account_name().c_str(), nullptr);
    // The message is read only when the assertion fails, and then error isn't null.
    ASSERT_EQ(error, nullptr) << error->message;
}

// The tests share one entry, under the program's own service and account names, so it is cleared
// on both sides of each test. Run outside a private session, this would delete the key kept there.
class KeyringTest : public testing::Test {
protected:
    void SetUp() override { clear_secret(); }
    void TearDown() override { clear_secret(); }
};

TEST_F(KeyringTest, NoEntryIsNoKey) {
    auto got = store::os_key_store()->get();
    ASSERT_TRUE(got) << got.error().message;
    // A missing entry is a successful answer with an empty optional, so callers must check both
    // levels before using the key.
    EXPECT_FALSE(got->has_value());
}

TEST_F(KeyringTest, SetStoresTheRawBytesAndReplacesTheEarlierKey) {
    auto keys = store::os_key_store();
    // The second round stores a different key over the first, and the lookup must then give the
    // second.
    for (int round = 0; round < 2; ++round) {
        auto key = store::new_key();
        ASSERT_TRUE(key);
        ASSERT_TRUE(keys->set(*key));
        std::string raw(reinterpret_cast<const char*>(key->bytes().data()), 32);
        EXPECT_EQ(stored_secret(), raw) << "the secret is the 32 bytes, not their text";
        // A new store object does the reading, so the key has to come from the keyring and not
        // from the object that set it.
        auto got = store::os_key_store()->get();
        ASSERT_TRUE(got && got->has_value());
        EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), (*got)->bytes().begin()));
    }
}

TEST_F(KeyringTest, SecretOfTheWrongLengthIsRefused) {
    // The lengths sit on either side of 32, and 64 is what the key would take if written as hex
    // text.
    for (std::size_t length : {31u, 33u, 64u}) {
        store_secret(std::string(length, 'k'));
        auto got = store::os_key_store()->get();
        ASSERT_FALSE(got) << length;
        EXPECT_EQ(got.error().to_json().dump(),
                  R"({"code":"keyring","message":"The keychain couldn't be used: The stored database key has the wrong length"})");
    }
}

TEST_F(KeyringTest, SampleImportWithTheKeyInTheKeyring) {
    store_test::TempDir temp;
    store_test::FakeSecrets unused;
    store::StoreEnv env = store_test::fake_env(temp.path(), unused);
    // fake_env needs a FakeSecrets, but this line puts the real key store in its place.
    env.key_store = store::os_key_store;
    store::DbState state;
    store_test::run_sample_import(state, env);
    ASSERT_TRUE(stored_secret());
    EXPECT_EQ(stored_secret()->size(), 32u);

    // The keyring lost the entry: the copy no longer opens, and a new import replaces it.
    clear_secret();
    // A fresh state holds nothing from the import above, as after a restart, so opening has to ask
    // the keyring for the key.
    store::DbState next_process;
    EXPECT_EQ(store::db_open(next_process, env).error().code, "key-missing");
    // The import has to work although the open just failed. Its steps run in this order: begin,
    // then the statements, then commit, after which the rows can be read.
    ASSERT_TRUE(store::db_import_begin(next_process, env, "v-1"));
    ASSERT_TRUE(store::db_exec(next_process, env, store_test::kSampleMigration));
    ASSERT_TRUE(store::db_import_commit(next_process, env));
    EXPECT_EQ(store::db_all(next_process, env, "SELECT version FROM migrations", Json::array())->dump(), R"([{"version":1}])");
}

}  // namespace
