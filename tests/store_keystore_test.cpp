// The key store's pieces that need no secret store: the key container, fresh keys, and how
// failures of the secret store are sorted. The Secret Service itself: store_keyring_test.
#include "store/keystore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <algorithm>

namespace {

TEST(DatabaseKey, MovingWipesTheSource) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(0xAB);
    // The span's fixed extent ties the length to 32 at compile time.
    store::DatabaseKey key{std::span<const std::uint8_t, 32>(bytes)};
    store::DatabaseKey moved = std::move(key);
    EXPECT_TRUE(std::all_of(moved.bytes().begin(), moved.bytes().end(), [](auto b) { return b == 0xAB; }));
    // Reading key after the move is intended: the old object must hold zeros, so that only one
    // copy of the key is left in the two objects.
    EXPECT_TRUE(std::all_of(key.bytes().begin(), key.bytes().end(), [](auto b) { return b == 0; }));
}

TEST(DatabaseKey, FreshKeysDiffer) {
    auto first = store::new_key();
    auto second = store::new_key();
    ASSERT_TRUE(first && second);
    // Two random 32-byte keys are equal with a chance of 1 in 2^256, so a match means that the
    // keys aren't random.
    EXPECT_FALSE(std::equal(first->bytes().begin(), first->bytes().end(), second->bytes().begin()));
}

// The error's domain alone doesn't decide: SECRET_ERROR appears in both groups, so its code is
// needed too. A locked collection counts as unavailable, while a malformed secret counts as a
// keyring failure.
TEST(KeyringError, UnreachableOrRefusingStoresAreUnavailable) {
    struct Case {
        GQuark domain;
        int code;
        const char* message;
        const char* expected_code;
    };
    for (const Case& c : std::vector<Case>{
             {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "The name is not activatable", "keyring-unavailable"},
             {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "No reply", "keyring-unavailable"},
             {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory", "keyring-unavailable"},
             {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection", "keyring-unavailable"},
             {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, "Object does not exist at path", "keyring-unavailable"},
             {SECRET_ERROR, SECRET_ERROR_PROTOCOL, "Received invalid secret from the secret storage", "keyring"},
             {SECRET_ERROR, SECRET_ERROR_INVALID_FILE_FORMAT, "File format is not supported", "keyring"},
         }) {
        GError* error = g_error_new_literal(c.domain, c.code, c.message);
        store::DbError sorted = store::keyring_error(error);
        // The test frees the error itself, so keyring_error must not. The message is compared
        // after this, so the DbError needs its own copy of the text.
        g_error_free(error);
        EXPECT_EQ(sorted.code, c.expected_code) << c.message;
        // Only the keyring kind carries the library's text; the unavailable kind has a fixed
        // message of its own.
        if (std::string(c.expected_code) == "keyring") {
            EXPECT_EQ(sorted.message, std::string("The keychain couldn't be used: ") + c.message);
        }
    }
}

// No session bus at all: nothing answers for the secret store.
TEST(OsKeyStore, WithoutASecretServiceBothCallsAreUnavailable) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bryndlemar-test-bus", 1);
    ::unsetenv("DISPLAY");
    // The environment is changed before the first contact with the bus, because GDBus takes the
    // address from it when connecting. Without DISPLAY no bus can be started through X11 either.
    // The change lasts for the rest of the process.
    auto keys = store::os_key_store();
    auto got = keys->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "keyring-unavailable");
    // Making a key doesn't need the secret store, so this succeeds and the failure below comes
    // from set alone.
    auto key = store::new_key();
    ASSERT_TRUE(key);
    auto set = keys->set(*key);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, "keyring-unavailable");
}

}  // namespace
