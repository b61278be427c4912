// The update found by the last check, which lives as long as the process, and the work of the
// page's two update commands on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "framework/guarded.h"
#include "updates/updater.h"

namespace host::updates {

struct PendingUpdate : framework::Guarded<std::optional<Update>> {};

// The work of update_check: the version of the release found, or nothing; PendingUpdate then holds
// that release, or nothing. A failure leaves PendingUpdate as it was.
std::expected<std::optional<std::string>, UpdateError> check_for_update(PendingUpdate& pending,
                                                                        UpdaterSettings settings);

// The work of update_install up to the restart: takes the pending release (for good), downloads,
// verifies and installs it, and gives the program to start.
std::expected<std::filesystem::path, UpdateError> install_pending_update(PendingUpdate& pending,
                                                                         UpdaterSettings settings);

}  // namespace host::updates
