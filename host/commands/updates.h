// The page's two update commands over the signed updater (updates/), and the update found by the
// last check, which lives as long as the process.
#pragma once

#include <optional>

#include "framework/guarded.h"
#include "updates/updater.h"

namespace host {

struct App;
class Call;

struct PendingUpdate : framework::Guarded<std::optional<updates::Update>> {};

// What the updater is built from: the updater settings of the application context, the running
// version and how this copy was installed. Test builds may name a loopback feed and its
// certificate authority instead.
updates::UpdaterSettings builder(const App& app);

// The work of update_check: the version of the release found, or nothing; PendingUpdate then holds
// that release, or nothing. A failure leaves PendingUpdate as it was.
std::expected<std::optional<std::string>, updates::UpdateError> check_for_update(PendingUpdate& pending,
                                                                                 updates::UpdaterSettings settings);

// The work of update_install up to the restart: takes the pending release (for good), downloads,
// verifies and installs it, and gives the program to start.
std::expected<std::filesystem::path, updates::UpdateError> install_pending_update(PendingUpdate& pending,
                                                                                  updates::UpdaterSettings settings);

// {"available", "version"}; fails with "offline", "refused" or "failed".
void update_check(Call call);

// Downloads, verifies and installs the pending update, then restarts the program without ever
// answering; fails with "offline", "refused" or "failed".
void update_install(Call call);

}  // namespace host
