/*
 * Holds at most one lock cause: remember replaces it with a listed value or clears it, and take
 * empties it.
 */
#include "cause.h"

#include <algorithm>
#include <array>

namespace host {

void LockCauseHolder::remember(const std::optional<std::string>& cause) {
    static constexpr std::array<std::string_view, 5> kKnown = {"idle", "sleep", "screen-off", "screen-lock",
                                                               "user-switch"};
    auto held = lock();
    if (held.poisoned()) return;
    bool known = cause && std::find(kKnown.begin(), kKnown.end(), *cause) != kKnown.end();
    *held = known ? cause : std::nullopt;
}

std::optional<std::string> LockCauseHolder::take() {
    auto held = lock();
    if (held.poisoned()) return std::nullopt;
    // Read and cleared under one lock, so two callers cannot both get it.
    return std::exchange(*held, std::nullopt);
}

}  // namespace host
