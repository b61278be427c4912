// The staging folder import-files: the page writes encrypted file contents here in pieces and
// then names them in SQL, so that large files never travel inside a command's JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db_error.h"

namespace store {

// 1 to 80 ASCII letters, digits or hyphens followed by ".enc".
bool valid_staged_name(std::string_view name);

// Every file is opened beneath the folder without following links, so a name can only ever mean
// a plain file directly inside it. Holds no open files.
class StagedFiles {
public:
    explicit StagedFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
    static StagedFiles in_data_dir(const std::filesystem::path& data_dir) { return StagedFiles(data_dir / "import-files"); }

    const std::filesystem::path& dir() const { return dir_; }

    std::expected<std::filesystem::path, DbError> path(std::string_view name) const;
    // Creates the file (mode 0600, folder 0700) or, with `append`, adds to its end.
    std::expected<void, DbError> write(std::string_view name, std::span<const std::uint8_t> bytes, bool append) const;
    // A file that is not there counts as deleted.
    std::expected<void, DbError> remove(std::string_view name) const;
    // 64 lower-case hexadecimal digits, or none when the file cannot be opened as a plain file.
    std::expected<std::optional<std::string>, DbError> sha256(std::string_view name) const;
    // The whole file; a missing file is an Io error.
    std::expected<std::string, DbError> read(std::string_view name) const;
    // The same into `text`, whose memory is used again when it is large enough.
    std::expected<void, DbError> read_into(std::string_view name, std::string& text) const;
    // Removes the folder with everything in it; a missing folder is no failure.
    std::expected<void, DbError> clear() const;

private:
    std::filesystem::path dir_;
};

}  // namespace store
