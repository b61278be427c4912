// Turns what the page sends into command names and arguments, and answers into JSON text. Every
// input here is chosen by the page, so nothing here throws on it or walks it without a bound:
// invalid UTF-8 in a text becomes U+FFFD, and arguments nested too deeply are refused unread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

// Deeper than any argument the page sends (a list of SQL values holding a staged-file object is
// three levels), and shallow enough that copying or printing the value cannot exhaust a stack.
inline constexpr std::size_t kMaxArgumentDepth = 64;

// JSON text of a value; invalid UTF-8 inside its strings is replaced, never thrown on.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// The JSON string literal of a text, invalid UTF-8 replaced.
std::string json_string(std::string_view text);

// A refusal of a call by its command name ("Command <name> <why>") as JSON text. The name is the
// page's and may be of any length; it is echoed as framework::echoed cuts it.
std::string name_refusal(std::string_view name, std::string_view why);

// The command name of a byte call from the rest of its path after "/__ipc/": every %XX escape
// decoded to its byte (a NUL too, so that a name is never cut short), everything else kept as it
// is. None when an escape is malformed.
std::optional<std::string> unescape_name(std::string_view escaped);

// Whether JSON text opens more than `limit` arrays or objects inside one another, counted on the
// text itself before anything is built from it.
bool nested_deeper_than(std::string_view text, std::size_t limit);

// A call's arguments read from their JSON text; an empty text means no arguments ({}). The error
// is the description that the "invalid args" refusal carries.
std::expected<nlohmann::ordered_json, std::string> parse_arguments(std::string_view text);

// The answer of "plugin:event|listen": the handler number the page passed, else 0.
std::string listen_answer(std::string_view arguments);

}  // namespace framework
