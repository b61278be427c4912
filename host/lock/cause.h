// Why the vault was last locked, kept across the page's reload until the page asks once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/guarded.h"

namespace host {

struct LockCauseHolder : framework::Guarded<std::optional<std::string>> {
    // Keeps cause if it is one the unlock screen knows ("idle", "sleep", "screen-off",
    // "screen-lock", "user-switch"), else nothing; an earlier cause is always replaced.
    void remember(const std::optional<std::string>& cause);

    // The kept cause, once; nothing when none is kept or the lock is poisoned.
    std::optional<std::string> take();
};

}  // namespace host
