// The program's life cycle: run, setup and the exit clean-up.
#pragma once

#include <expected>
#include <string>

#include "app_handle.h"

namespace host {

// The entry point's only call; never returns.
[[noreturn]] void run(int argc, char** argv);

// Once when the loop is ready: the main window, then the rest of the desktop integration.
std::expected<void, std::string> setup(App& app);

// The exit event: runs after the loop stopped, before the process ends.
void handle_run_event(App& app);

}  // namespace host
