#include "store/cache_wipe.h"

#include <cerrno>
#include <system_error>

namespace store {
namespace {

// Component by component, so /a/bc is not inside /a/b.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto a = inner.lexically_normal(), b = outer.lexically_normal();
    auto it = a.begin();
    for (const auto& part : b) {
        if (part.empty()) continue;  // a trailing separator
        if (it == a.end() || *it != part) return false;
        ++it;
    }
    return true;
}

}  // namespace

std::expected<void, DbError> wipe_cache(const std::filesystem::path& cache_dir, const std::filesystem::path& data_dir) {
    std::filesystem::path target = is_within(data_dir, cache_dir) ? cache_dir / "caches" : cache_dir;

    std::error_code error;
    std::filesystem::directory_iterator listing(target, error);
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) return std::unexpected(DbError::from_error_code(error));
    for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::filesystem::path& entry = it->path();
        // A data directory that lies inside the target stays, and so does the folder holding it.
        if (is_within(data_dir, entry)) continue;
        auto status = it->symlink_status(error);
        if (error) return std::unexpected(DbError::from_error_code(error));
        // remove_all takes a link away without following it.
        auto removed = std::filesystem::is_directory(status) ? std::filesystem::remove_all(entry, error)
                                                             : static_cast<std::uintmax_t>(std::filesystem::remove(entry, error));
        if (error) return std::unexpected(DbError::from_error_code(error));
        if (removed == 0) return std::unexpected(DbError::from_errno(ENOENT));  // gone meanwhile
    }
    if (error) return std::unexpected(DbError::from_error_code(error));
    return {};
}

}  // namespace store
