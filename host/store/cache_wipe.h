// Empties the application's cache directory: at every lock, on the page's request and at exit.
#pragma once

#include <expected>
#include <filesystem>

#include "store/db_error.h"

namespace store {

// Removes everything in `cache_dir` (links themselves, never their targets), or only in its
// "caches" subfolder when the data directory is the cache directory or lies below it. The
// data directory is never touched. A missing folder is success; the first failure stops the wipe.
std::expected<void, DbError> wipe_cache(const std::filesystem::path& cache_dir, const std::filesystem::path& data_dir);

}  // namespace store
