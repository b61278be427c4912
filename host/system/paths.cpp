#include "paths.h"

#include <glib.h>

namespace host {
namespace {

constexpr const char* kIdentifier = "app.bryndlemar";

std::expected<std::filesystem::path, store::DbError> under(const char* base, const char* what) {
    if (!base || !*base) return std::unexpected(store::DbError::io(std::string("no ") + what + " directory"));
    std::filesystem::path path(base);
    // A relative base would make every file of the program depend on the working directory.
    if (!path.is_absolute()) return std::unexpected(store::DbError::io(std::string("the ") + what + " directory is not absolute"));
    return path / kIdentifier;
}

}  // namespace

std::expected<std::filesystem::path, store::DbError> data_dir() { return under(g_get_user_data_dir(), "data"); }

std::expected<std::filesystem::path, store::DbError> cache_dir() { return under(g_get_user_cache_dir(), "cache"); }

}  // namespace host
