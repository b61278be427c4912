/*
 * Keeps a partly received copy on disk next to a small JSON record that tells which copy it is and
 * when it began. A transfer first asks held_bytes how much can be kept, then passes that number to
 * open as from; sweep clears out stale leftovers. The folder is the only state, so the record is
 * read again from disk for each decision, and a missing or unreadable record counts as no copy at
 * all.
 */
#include "transfer/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "transfer/socket.h"

namespace transfer {
namespace {

// Must be called directly after the failing system call, before anything else can change errno.
std::unexpected<std::string> os_error() { return std::unexpected(error_text(errno)); }

}  // namespace

std::string Meta::to_json() const {
    nlohmann::ordered_json record;
    record["vaultId"] = vault_id;
    record["copyId"] = copy_id;
    record["bytes"] = bytes;
    record["startedAt"] = started_at;
    return record.dump();
}

std::optional<Meta> Meta::parse(std::string_view text) {
    // The last argument turns exceptions off: bad text gives a discarded value, which is not an
    // object and so fails the next check.
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // The pointer leads into json, so it is valid only while json lives; the strings are copied
    // when the result is built.
    auto text_of = [&json](const char* key) -> const std::string* {
        auto it = json.find(key);
        return it != json.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto number_of = [&json](const char* key) -> std::optional<std::uint64_t> {
        auto it = json.find(key);
        // A negative number or a fraction, such as -5 or 1.5, is refused here instead of being
        // converted.
        if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    const auto* vault_id = text_of("vaultId");
    const auto* copy_id = text_of("copyId");
    auto bytes = number_of("bytes");
    auto started_at = number_of("startedAt");
    if (!vault_id || !copy_id || !bytes || !started_at) return std::nullopt;
    return Meta{*vault_id, *copy_id, *bytes, *started_at};
}

// The first test keeps the unsigned subtraction from wrapping when the clock has been set back. A
// copy started at 1,000 is fresh at 86,400,999 but no longer at 86,401,000, where the difference
// reaches the window.
bool Meta::fresh_at(std::uint64_t now) const { return now >= started_at && now - started_at < kResumeWindowMs; }

std::optional<Meta> Staging::meta() const {
    std::ifstream file(dir_ / kMetaFile, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return Meta::parse(text.str());
}

// Despite being a query, this deletes the folder when the record does not match. An offer with an
// empty copy_id matches nothing, so it starts over each time.
std::uint64_t Staging::held_bytes(const Offer& offer, std::uint64_t now) const {
    auto record = meta();
    const bool same_copy = record && !offer.copy_id.empty() && record->vault_id == offer.vault_id &&
                           record->copy_id == offer.copy_id && record->bytes == offer.bytes && record->fresh_at(now);
    if (!same_copy) {
        remove();
        return 0;
    }
    struct stat info {};
    if (::stat(incoming_path().c_str(), &info) != 0) return 0;
    // Capped at the offered size, so a file of 120 bytes for an offer of 100 counts as 100.
    return std::min(static_cast<std::uint64_t>(info.st_size), offer.bytes);
}

std::expected<store::UniqueFd, std::string> Staging::open(const Offer& offer, std::uint64_t from, std::uint64_t now) const {
    // Private like everything under the data directory: the record names the vault.
    if (auto made = store::make_private_dirs(dir_); !made) return std::unexpected(made.error().message);
    // When resuming, the record is left alone, so the window still runs from the first start. Here
    // from must not exceed the bytes held, since ftruncate would fill the gap with zeros. Without
    // O_CREAT, a file that has vanished is an error instead of a new empty one.
    if (from > 0) {
        store::UniqueFd file(::open(incoming_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!file) return os_error();
        // A tail written after the last acknowledged byte is dropped.
        if (::ftruncate(file.get(), static_cast<off_t>(from)) != 0) return os_error();
        return file;
    }
    // The old bytes are cut before the record is replaced, so a process stopped in between does
    // not leave a new record beside another copy's data.
    store::UniqueFd file(::open(incoming_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                                store::kPrivateFileMode));
    if (!file) return os_error();
    store::UniqueFd record(::open((dir_ / kMetaFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                  store::kPrivateFileMode));
    if (!record) return os_error();
    const std::string text = Meta{offer.vault_id, offer.copy_id, offer.bytes, now}.to_json();
    if (auto written = store::write_all(record.get(), text.data(), text.size()); !written) {
        return std::unexpected(written.error().message);
    }
    // The record is flushed to disk before the caller gets the file to write to.
    if (::fsync(record.get()) != 0) return os_error();
    if (auto closed = record.close(); !closed) return std::unexpected(closed.error().message);
    return file;
}

void Staging::sweep(std::uint64_t now) const {
    auto record = meta();
    if (record && record->fresh_at(now)) return;
    remove();
}

void Staging::remove() const {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::uint64_t wall_clock_ms() {
    // Uses the wall clock because the start time is compared across restarts, which a steady clock
    // does not survive.
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace transfer
