// The clipboard for secrets: a copied password is offered to other programs marked for exclusion
// from clipboard history, only its digest is remembered, and it is removed later only if the
// clipboard still holds that same text.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/guarded.h"
#include "framework/secret.h"

namespace host {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the text's UTF-8 bytes.
Digest hash(std::string_view text);

struct ClipboardRecord {
    GtkClipboard* board = nullptr;  // created on first use, kept for the life of the process
    std::optional<Digest> ours;     // digest of the last secret written
};

// All operations run on the main thread, where GTK lives; command bodies hand them over.
struct ClipboardState : framework::Guarded<ClipboardRecord> {
    // The text the clipboard offers while it is still the program's own: GTK lets it go (and it is
    // wiped) when another owner takes over or the clipboard is emptied. Main thread only, outside
    // the lock, as GTK lets it go from inside the calls made under the lock.
    const framework::SecretString* offered = nullptr;

    std::expected<void, std::string> write(framework::SecretString text);

    // Removes the program's secret if the clipboard still holds it. done receives true when it
    // removed it, false when there was nothing of ours, or an error text. It may run later, once
    // the clipboard's owner has answered.
    void clear_if_ours(std::function<void(std::expected<bool, std::string>)> done);

    // The same, waiting for the answer; for the exit, when no loop runs any more.
    std::expected<bool, std::string> clear_if_ours_now();
};

inline constexpr const char* kClipboardPoisoned = "The clipboard lock was poisoned";

}  // namespace host
