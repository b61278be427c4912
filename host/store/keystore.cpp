#include "store/keystore.h"

#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace store {
namespace {

constexpr std::string_view kWrongLength = "The stored database key has the wrong length";

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.bryndlemar.DatabaseKey";
        // Found by the two names alone, whoever stored the entry.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A connection of its own for this one call; it ends when the pointer dies.
std::expected<ServicePtr, DbError> open_service(std::chrono::milliseconds prompt_wait) {
    GError* raw_error = nullptr;
    SecretService* service = open_service_with_bounded_prompts(prompt_wait, &raw_error);
    ErrorPtr error(raw_error);
    if (!service) return std::unexpected(keyring_error(error.get()));
    return ServicePtr(service);
}

std::unique_ptr<GHashTable, HashTableUnref> entry_attributes(const std::string& service, const std::string& account) {
    return std::unique_ptr<GHashTable, HashTableUnref>(
        secret_attributes_build(key_schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

}  // namespace

DatabaseKey::DatabaseKey(std::span<const std::uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

DatabaseKey::DatabaseKey(DatabaseKey&& other) noexcept : bytes_(other.bytes_) {
    sodium_memzero(other.bytes_.data(), kSize);
}

DatabaseKey& DatabaseKey::operator=(DatabaseKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        sodium_memzero(other.bytes_.data(), kSize);
    }
    return *this;
}

DatabaseKey::~DatabaseKey() { sodium_memzero(bytes_.data(), kSize); }

std::expected<std::optional<DatabaseKey>, DbError> OsKeyStore::get() {
    auto service = open_service(prompt_wait_);
    if (!service) return std::unexpected(service.error());
    auto attributes = entry_attributes(service_, account_);

    GError* raw_error = nullptr;
    // Unlocks the entry's collection if needed (the store may prompt, for a while); an entry that
    // stays locked counts as a refused store, never as a missing key, so no new key replaces it.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        service->get(), key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return std::unexpected(keyring_error(error.get()));
    if (!items) return std::optional<DatabaseKey>();

    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) return std::unexpected(DbError::keyring_unavailable());
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return std::unexpected(DbError::keyring("The stored database key could not be read"));

    gsize length = 0;
    auto* secret = reinterpret_cast<std::uint8_t*>(const_cast<gchar*>(secret_value_get(value.get(), &length)));
    std::optional<DatabaseKey> key;
    if (length == DatabaseKey::kSize) key.emplace(std::span<const std::uint8_t, DatabaseKey::kSize>(secret, DatabaseKey::kSize));
    if (secret && length > 0) sodium_memzero(secret, length);
    if (!key) return std::unexpected(DbError::keyring(kWrongLength));
    return key;
}

std::expected<void, DbError> OsKeyStore::set(const DatabaseKey& key) {
    auto service = open_service(prompt_wait_);
    if (!service) return std::unexpected(service.error());
    auto attributes = entry_attributes(service_, account_);
    // libsecret copies the bytes into memory it wipes when the value is released.
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
        reinterpret_cast<const gchar*>(key.bytes().data()), DatabaseKey::kSize, "application/octet-stream"));

    GError* raw_error = nullptr;
    gboolean stored = secret_service_store_sync(service->get(), key_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                "Bryndlemar database key", value.get(), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!stored) return std::unexpected(keyring_error(error.get()));
    return {};
}

std::unique_ptr<KeyStore> os_key_store() { return std::make_unique<OsKeyStore>(kKeyService, kKeyAccount); }

std::expected<DatabaseKey, DbError> new_key() {
    DatabaseKey key;
    auto bytes = key.bytes();
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            char buffer[256];
            std::string text = strerror_r(errno, buffer, sizeof buffer);
            return std::unexpected(DbError::keyring("No random source: " + text));  // key wipes itself
        }
        filled += static_cast<std::size_t>(got);
    }
    return key;
}

DbError keyring_error(const GError* error) {
    if (!error) return DbError::keyring("unknown failure");
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
        return DbError::keyring_unavailable();
    }
    if (error->domain == SECRET_ERROR && (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT)) {
        return DbError::keyring_unavailable();
    }
    return DbError::keyring(error->message ? error->message : "unknown failure");
}

}  // namespace store
