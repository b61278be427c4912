// The one backup file the user picked, dropped or passed to a second launch: its remembered
// identity, and reads in pieces that are refused once the file is no longer the one picked.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/guarded.h"
#include "store/db_error.h"

namespace store {

struct PickedInfo {
    std::string name;    // the file's own name
    std::string folder;  // the name of the folder holding it
    std::uint64_t size = 0;

    // {"name", "folder", "size"}, in this order.
    nlohmann::ordered_json to_json() const;
};

struct FileIdentity {
    std::uint64_t len = 0;
    std::optional<struct timespec> modified;
    dev_t device = 0;
    ino_t inode = 0;
};

struct Picked {
    std::filesystem::path path;  // as handed over, not made canonical
    PickedInfo info;
    FileIdentity identity;
};

// Largest piece one read answers.
inline constexpr std::uint32_t kMaxPiece = 4'194'304;

struct PickedFile : framework::Guarded<std::optional<Picked>> {
    // Remembers path as the picked file if it is a regular file named *.bryndlemar (any letter
    // case; links followed), replacing the file picked before.
    std::expected<PickedInfo, DbError> register_file(const std::filesystem::path& path);

    std::optional<PickedInfo> info();

    // At most kMaxPiece bytes from offset, never past the length the file had when picked.
    std::expected<std::vector<std::uint8_t>, DbError> read(std::uint64_t offset, std::uint32_t length);

    // Removes the picked file from disk, if it is still the one picked.
    std::expected<void, DbError> remove();

    void forget();
};

// True when the last component of path has the extension "bryndlemar", compared without regard
// to ASCII case; a name that only starts with its dot has none.
bool has_backup_extension(const std::filesystem::path& path);

}  // namespace store
