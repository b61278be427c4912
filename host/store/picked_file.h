// The one backup file the user picked, dropped or passed to a second launch: its remembered
// identity, and reads in pieces that are refused once the file is no longer the one picked.
//
// A file handed over by a drop or a second launch while another is picked waits beside it, and
// becomes the picked file when the page next asks which file is picked (at the start of every
// opening). Reads, and the delete offered after an import, keep meaning the file the page is
// working on, so a hand-over never changes the file under a running import.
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

struct PickedSlots {
    std::optional<Picked> picked;
    // Handed over while `picked` was set; not yet asked for by the page.
    std::optional<Picked> handed;
};

struct PickedFile : framework::Guarded<PickedSlots> {
    // Remembers path as the picked file if it is a regular file named *.bryndlemar (any letter
    // case; links followed), replacing the file picked before and any file waiting.
    std::expected<PickedInfo, DbError> register_file(const std::filesystem::path& path);

    // The same checks for a file dropped or passed to a second launch: it is picked at once when
    // nothing is, and otherwise waits (replacing an earlier waiting file) until info() is asked.
    std::expected<PickedInfo, DbError> hand_over(const std::filesystem::path& path);

    // The picked file, after a waiting one has taken its place.
    std::optional<PickedInfo> info();

    // At most kMaxPiece bytes from offset, never past the length the file had when picked.
    std::expected<std::vector<std::uint8_t>, DbError> read(std::uint64_t offset, std::uint32_t length);

    // Removes the picked file from disk, if it is still the one picked.
    std::expected<void, DbError> remove();

    // Forgets the picked file and a waiting one.
    void forget();
};

// True when the last component of path has the extension "bryndlemar", compared without regard
// to ASCII case; a name that only starts with its dot has none.
bool has_backup_extension(const std::filesystem::path& path);

}  // namespace store
