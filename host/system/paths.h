// The host's per-user directories, named after the application identifier.
#pragma once

#include <expected>
#include <filesystem>

#include "store/db_error.h"

namespace host {

// The XDG data home joined with "app.bryndlemar". Only resolves; creates nothing.
std::expected<std::filesystem::path, store::DbError> data_dir();

// The XDG cache home joined with "app.bryndlemar": disposable, emptied at every lock and at exit.
std::expected<std::filesystem::path, store::DbError> cache_dir();

}  // namespace host
