#include "pending.h"

namespace host::updates {

std::expected<std::optional<std::string>, UpdateError> check_for_update(PendingUpdate& pending,
                                                                        UpdaterSettings settings) {
    // Built afresh for every check and never kept.
    auto updater = Updater::build(std::move(settings));
    if (!updater) return std::unexpected(updater.error());
    auto found = updater->check();
    if (!found) return std::unexpected(found.error());

    std::optional<std::string> version;
    if (*found) version = (*found)->version;
    auto held = pending.lock();
    if (held.poisoned()) return std::unexpected(UpdateError::Failed);
    // A check that finds nothing forgets what an earlier one found.
    *held = std::move(*found);
    return version;
}

std::expected<std::filesystem::path, UpdateError> install_pending_update(PendingUpdate& pending,
                                                                         UpdaterSettings settings) {
    std::optional<Update> update;
    {
        auto held = pending.lock();
        if (held.poisoned()) return std::unexpected(UpdateError::Failed);
        // Taken for good: after a failed install only a new check brings it back.
        update = std::exchange(*held, std::nullopt);
    }
    if (!update) return std::unexpected(UpdateError::Failed);

    auto updater = Updater::build(std::move(settings));
    if (!updater) return std::unexpected(updater.error());
    auto package = updater->download(*update);
    if (!package) return std::unexpected(package.error());
    // Exactly these bytes in memory are checked and then installed; nothing is written before.
    if (auto verified = updater->verify(*update, *package); !verified) return std::unexpected(verified.error());
    return updater->install(*package);
}

}  // namespace host::updates
