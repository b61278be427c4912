// Switches that exist only in builds configured for tests (BRYNDLEMAR_TEST_HOOKS): WebDriver
// automation, injected start-up faults and the first-frame probe of the start-up benchmark.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/ipc_transport.h"
#include "store/keystore.h"
#include <string_view>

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
void attach_automation(App& app, std::expected<void, std::string> (*setup)(App&));

// BRYNDLEMAR_TEST_EXTRA_ORIGIN: an origin the window starts on and may show besides its own, so
// tests can prove that a page of another origin is refused by the command permissions.
bool extra_origin_allowed(const char* uri);
std::string start_origin(std::string_view app_origin);

// SIGUSR2 carries out the lines of BRYNDLEMAR_TEST_CONTROL (below). SIGUSR1 stays the JavaScript
// engine's, which suspends threads with it when it collects garbage.
void install_signal_hooks(App& app);

// Before the application runs:
//   BRYNDLEMAR_TEST_DIALOG_ANSWER  answers every file dialog with this path ("cancel": cancelled)
//   BRYNDLEMAR_TEST_EVENT_LOG      appends every event sent to the page, "<name> <payload>" a line
//   BRYNDLEMAR_TEST_CONTROL        on SIGUSR2, carries out the lines of this file:
//                                  "menu <id>" activates that menu or tray item, "menukeys <n>"
//                                  answers each menu's access keys, "printdialog <n>" the
//                                  print dialog's printers, chosen printer and focused control
//                                  (null without a dialog), "hide" hides the main
//                                  window, "drop <path>[\t<path>...]" drops those files,
//                                  "eval <function body>" runs it in the page and appends its
//                                  JSON result to "<control file>.result", "eval-ready <function
//                                  body>" the same in the view that waits for the next lock
//                                  (an error when none waits), "event" sends the event
//                                  "bryndlemar-test" with a payload full of characters that would
//                                  break a script if it were pasted into one
void install_run_hooks(framework::IpcOptions& options);

// With BRYNDLEMAR_TEST_COMMIT_PAUSE=<ms>, each step of an import's commit prints "commit <step>"
// and waits that long, so a test can end the process at that point; empty otherwise.
std::function<void(std::string_view)> commit_pause();

// The database key store; with BRYNDLEMAR_TEST_KEYRING_PROMPT_MS=<ms>, one that dismisses the
// secret store's prompts after that long rather than the program's own wait.
std::function<std::unique_ptr<store::KeyStore>()> key_store();

// With BRYNDLEMAR_TEST_FIRST_FRAME set, prints "first-screen-drawn <wall-clock microseconds>" once
// each page the view loads (the fresh page after a lock among them) has drawn its first real
// screen (setup or unlock), then "first-frame <monotonic microseconds>" at the window's first
// frame with the host's cover down; with the value "quit" the program exits after the first.
// With BRYNDLEMAR_TEST_LOCAL_STORAGE set to a JSON object of texts, each key the page's local
// storage lacks is set to its text before the page's own scripts run (answers a fresh home would
// otherwise have to give first, such as the update question).
// With BRYNDLEMAR_TEST_PAGE_NEVER_TAKES_INPUT set, the page's attempts to say that it takes input
// come to nothing, as in a page that fails before it can.
void watch_view(App& app, WebKitWebView* view);

// With BRYNDLEMAR_TEST_FIRST_FRAME set, prints "asset <wall-clock microseconds> <path>" for each
// file the page asks for, so the start-up benchmark can tell what the first screen loaded.
void asset_requested(std::string_view path);

// With BRYNDLEMAR_TEST_HOLD_ASSET=<text>, a file of the page whose path holds that text is served
// only when the control line "release-assets" is carried out, so a test sees the page without it;
// answers whether `serve` was kept for then.
bool hold_asset(std::string_view path, std::function<void()>& serve);

// Developer extras and console echo for the tests, except while the start-up probe
// (BRYNDLEMAR_TEST_FIRST_FRAME) runs or BRYNDLEMAR_TEST_RELEASE_VIEW is set: benchmarks measure the
// view as the release build sets it up.
bool developer_view();

#else

constexpr bool enabled() { return false; }
inline bool automation_requested(int, char**) { return false; }
inline std::string fault() { return {}; }
inline void attach_automation(App&, std::expected<void, std::string> (*)(App&)) {}
inline bool developer_view() { return false; }
inline bool extra_origin_allowed(const char*) { return false; }
inline std::string start_origin(std::string_view app_origin) { return std::string(app_origin); }
inline void install_signal_hooks(App&) {}
inline void install_run_hooks(framework::IpcOptions&) {}
inline void watch_view(App&, WebKitWebView*) {}
inline void asset_requested(std::string_view) {}
inline bool hold_asset(std::string_view, std::function<void()>&) { return false; }
inline std::function<void(std::string_view)> commit_pause() { return {}; }
inline std::function<std::unique_ptr<store::KeyStore>()> key_store() { return store::os_key_store; }

#endif

}  // namespace host::test_hooks
