// The database key: 32 random bytes kept in the desktop's secret store, never on disk or in the page.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db_error.h"
#include "store/keyring_prompt.h"

typedef struct _GError GError;

namespace store {

// Wipes its bytes when it dies; moving wipes the source.
class DatabaseKey {
public:
    static constexpr std::size_t kSize = 32;

    DatabaseKey() = default;
    explicit DatabaseKey(std::span<const std::uint8_t, kSize> bytes);
    DatabaseKey(DatabaseKey&& other) noexcept;
    DatabaseKey& operator=(DatabaseKey&& other) noexcept;
    DatabaseKey(const DatabaseKey&) = delete;
    DatabaseKey& operator=(const DatabaseKey&) = delete;
    ~DatabaseKey();

    std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
    std::span<std::uint8_t, kSize> bytes() { return bytes_; }

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// Where the vault database finds its key. Calls block; they run on a worker with the database
// lock held, never on the main thread.
class KeyStore {
public:
    using Got = std::expected<std::optional<DatabaseKey>, DbError>;

    virtual ~KeyStore() = default;
    // None when the store holds no key.
    virtual Got get() = 0;
    // Replaces any earlier secret with exactly these bytes.
    virtual std::expected<void, DbError> set(const DatabaseKey& key) = 0;
};

inline constexpr std::string_view kKeyService = "app.bryndlemar";
inline constexpr std::string_view kKeyAccount = "ooimw-yxqgyxqa-sdk";

// The Secret Service over D-Bus (GNOME Keyring, KWallet). Keeps no connection between calls; the
// store may ask the user to unlock a collection, in its own prompt, while a call waits up to
// `prompt_wait` for it.
class OsKeyStore final : public KeyStore {
public:
    OsKeyStore(std::string_view service, std::string_view account, std::chrono::milliseconds prompt_wait = kKeyringPromptWait)
        : service_(service), account_(account), prompt_wait_(prompt_wait) {}
    std::expected<std::optional<DatabaseKey>, DbError> get() override;
    std::expected<void, DbError> set(const DatabaseKey& key) override;

private:
    std::string service_;
    std::string account_;
    std::chrono::milliseconds prompt_wait_;
};

// The key store of the program, made afresh for each command that opens or replaces the database.
std::unique_ptr<KeyStore> os_key_store();

// A fresh key from the kernel's random source.
std::expected<DatabaseKey, DbError> new_key();

// Sorts a secret-store failure: an unreachable or refusing store is "keyring-unavailable",
// anything else "keyring" with the failure's own text.
DbError keyring_error(const GError* error);

}  // namespace store
