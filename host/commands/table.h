// The program's command table and its dispatcher: which body answers which name, and where it runs.
#pragma once

#include <array>
#include <string_view>

#include "commands/call.h"
#include "framework/ipc_transport.h"

namespace host {

struct App;

enum class Runs {
    Async,     // a worker of the command pool
    Database,  // the one database worker, in order of arrival
    Main,      // the calling (main) thread, before dispatch returns
};

// How a command's failures reach the page: a {code, message} object, or a bare text (a folder
// code, a short code or a human-readable text).
enum class ErrorForm { Db, Text };

struct Command {
    std::string_view name;
    Runs runs;
    ErrorForm errors;
    void (*body)(Call call);
    // Database commands only: the arguments are parsed on a thread of their own before the
    // command's turn comes, while the database thread still runs the commands before it.
    bool parsed_ahead = false;
};

const std::array<Command, 48>& command_table();

// The command of that exact name, or null.
const Command* find_command(std::string_view name);

// Starts the command's body; false, leaving the call unanswered, when no command has that name.
bool dispatch_command(App& app, framework::Invocation&& invocation);

}  // namespace host
