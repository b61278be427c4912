// Switches that exist only in builds configured for tests (BRYNDLEMAR_TEST_HOOKS): WebDriver
// automation, injected start-up faults and the first-frame probe of the start-up benchmark.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace host {
struct App;
}

namespace host::test_hooks {

#ifdef BRYNDLEMAR_TEST_HOOKS

constexpr bool enabled() { return true; }

// "--automation" among the arguments: a WebDriver session starts this process.
bool automation_requested(int argc, char** argv);

// BRYNDLEMAR_TEST_FAULT: "context" (the context build fails), "window-table" (no "main" window),
// "build" (the application cannot be built); empty when unset.
std::string fault();

// Hands the main view to the driver when it asks for a window, running setup first.
void attach_automation(App& app);

// With BRYNDLEMAR_TEST_FIRST_FRAME set, prints "first-frame <monotonic microseconds>" once the
// page has drawn its first frame with content; with the value "quit" the program then exits.
void watch_view(App& app, WebKitWebView* view);

#else

constexpr bool enabled() { return false; }
inline bool automation_requested(int, char**) { return false; }
inline std::string fault() { return {}; }
inline void attach_automation(App&) {}
inline void watch_view(App&, WebKitWebView*) {}

#endif

}  // namespace host::test_hooks
