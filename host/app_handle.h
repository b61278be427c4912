// The application handle that hooks and command bodies receive: the framework's pieces, the
// generated context, the shared states and where the vault store finds its folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "config/app_context.h"
#include "framework/application.h"
#include "framework/ipc_transport.h"
#include "framework/page_input.h"
#include "framework/web_runtime.h"
#include "framework/worker_pool.h"
#include "states.h"
#include "store/db_commands.h"

namespace framework {
class ViewCover;
}

namespace host {

class Call;
struct LockScope;

namespace menu {
struct MenuBar;
}

struct App {
    framework::Application& application;
    const config::AppContext& context;
    ManagedStates& states;
    framework::WebRuntime& web;
    framework::IpcTransport& ipc;
    framework::WorkerPool& workers;   // command bodies
    framework::WorkerPool& database;  // database commands, one at a time in order of arrival
    framework::WorkerPool& reading;   // the arguments of database commands parsed ahead of their turn
    framework::WorkerPool& blocking;  // long blocking writes
    const store::StoreEnv& store;     // where the vault store finds its folders and key store
    LockScope& lock;                  // what every lock reaches (lock/lock.h)
    framework::PageInput& input;      // the keys and clicks on the main window's page, in order
    bool automation = false;          // driven by a WebDriver session (test builds only)
    const menu::MenuBar* menus = nullptr;  // built with the application, shown in the main window
    // The main view, loading before its window exists (with its cover, which holds it).
    framework::ViewCover* started_view = nullptr;

    // Set on the main thread once an update is installed: the program to start after the exit
    // clean-up, and the install call, which is never answered.
    struct Restart {
        std::filesystem::path program;
        std::shared_ptr<Call> unanswered;
    };
    std::optional<Restart> restart{};
};

}  // namespace host
