// What every lock of the vault leaves behind: no secret on the clipboard, no transfer or link
// running, empty caches, no import half-done, and a fresh page with nothing of the unlocked one.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "store/db_error.h"

namespace host {

struct App;

// Clipboard, phone transfer, raw link, cache; each step runs whatever the one before gave, and
// nothing is reported. done runs once the clipboard has answered (it may have to ask its owner).
// Main thread.
void lock_cleanup(App& app, std::function<void()> done = {});

// The same from another thread, returning once the clean-up is complete.
void lock_cleanup_and_wait(App& app);

// Empties the application's cache directory (only its "caches" folder when the data directory
// lies inside it).
std::expected<void, store::DbError> wipe_cache(App& app);

// The clean-up, the end of a running import, the staged files, the cause kept for the reloaded
// page, and a new content process for view. Main thread.
std::expected<void, std::string> lock_fresh_page(App& app, WebKitWebView* view, const std::optional<std::string>& cause);

}  // namespace host
