// The folder that holds a backup while it arrives from the phone, with a record of which copy it
// is and when it started, so an interrupted transfer of the same copy can continue within a day.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/file_ops.h"
#include "transfer/messages.h"

namespace transfer {

inline constexpr std::string_view kStagingFolder = "transfer-incoming";
inline constexpr std::string_view kIncomingFile = "incoming.bryndlemar";
inline constexpr std::string_view kMetaFile = "incoming.json";
inline constexpr std::uint64_t kResumeWindowMs = 86'400'000;

struct Meta {
    std::string vault_id;
    std::string copy_id;
    std::uint64_t bytes = 0;
    std::uint64_t started_at = 0;  // ms since the Unix epoch

    // Compact JSON, keys in the order vaultId, copyId, bytes, startedAt.
    std::string to_json() const;
    // Nothing when the text is not JSON or a key is missing or of another type.
    static std::optional<Meta> parse(std::string_view text);
    // Started no later than now and less than the resume window before it.
    bool fresh_at(std::uint64_t now) const;
};

class Staging {
public:
    explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path incoming_path() const { return dir_ / kIncomingFile; }

    std::optional<Meta> meta() const;
    // Bytes of this very copy already held; removes a folder that holds another copy.
    std::uint64_t held_bytes(const Offer& offer, std::uint64_t now) const;
    // The incoming file opened for appending at from; a fresh copy (from 0) gets a new record.
    std::expected<store::UniqueFd, std::string> open(const Offer& offer, std::uint64_t from, std::uint64_t now) const;
    // At start-up: removes a folder without a fresh record.
    void sweep(std::uint64_t now) const;
    // Removes the folder and everything in it; errors are ignored.
    void remove() const;

private:
    std::filesystem::path dir_;
};

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t wall_clock_ms();

}  // namespace transfer
