// Where the main window may go (only the app's own origin), and what the process keeps from
// other users and from crash reports: no core dumps, private files and folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host::security {

struct ParsedUrl {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // none for URLs without an authority
    std::optional<int> port;          // none when absent or the scheme's default
};

std::optional<ParsedUrl> parse_url(std::string_view uri);

// Pure: the app scheme with host "localhost" on any port. The page is never served over http
// or https, so no http(s) address counts as the app's own.
bool is_app_url(const ParsedUrl& url);

// Convenience for the web view's navigation hook; unparseable addresses are refused.
bool is_app_url(std::string_view uri);

// At start-up, before any thread or child process: no core file of this process or of the web
// view's processes (they inherit the limit), and every file and folder created from now on is
// private (mode mask 077, which the web view's processes inherit too). With `debuggable` the
// process stays readable through /proc and ptrace by its own user, for test builds; otherwise it
// is also marked not dumpable.
void harden_process(bool debuggable);

// The file mode mask the process was started with, for programs it starts on the user's behalf.
mode_t session_file_mask();

// Creates `dir` with its missing parents (new ones 0700), then makes it and everything below it
// private, whoever created them: folders 0700, plain files 0600. Links are neither followed nor
// changed. False when `dir` cannot be made a private folder; entries below that cannot be changed
// are passed over.
bool make_private_tree(const std::filesystem::path& dir);

}  // namespace host::security
