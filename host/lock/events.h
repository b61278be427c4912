// Lock signals from the desktop: the machine about to sleep, the login session locked, the screen
// saver on. Each becomes the event "lock-now" after the host's own clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace host::lock_events {

enum class Cause : std::uint8_t { Sleep, ScreenOff, ScreenLock, UserSwitch };

std::string_view to_string(Cause cause);

using LockCallback = std::shared_ptr<const std::function<void(Cause)>>;

namespace platform {

// Starts the thread that waits for the signals and returns at once; a thread that cannot start
// is dropped, and the program then locks only on the page's own timer and the user's choice.
void install(LockCallback on_lock);

}  // namespace platform

}  // namespace host::lock_events
