/*
 * Decodes percent-escaped names and JSON arguments, and writes JSON text back out. Arguments pass
 * a flat nesting scan before the parser sees them, and listen_answer builds on that same path.
 * Malformed input is reported through the return value, not by an exception, and no state is kept
 * between calls.
 */
#include "framework/ipc_codec.h"

#include "framework/echo.h"

namespace framework {
namespace {

// Invalid UTF-8 comes out as U+FFFD; with the default handler dump() would throw.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string json_text(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string json_text(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string json_string(std::string_view text) { return json_text(nlohmann::json(text)); }

// The result is a quoted JSON string, with the name shortened by echoed() first.
std::string name_refusal(std::string_view name, std::string_view why) {
    return json_string("Command " + echoed(name) + ' ' + std::string(why));
}

std::optional<std::string> unescape_name(std::string_view escaped) {
    std::string name;
    name.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            name += escaped[i];
            continue;
        }
        // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it.
        if (i + 2 >= escaped.size()) return std::nullopt;
        int high = hex_value(escaped[i + 1]);
        int low = hex_value(escaped[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash.
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return name;
}

// Counts open brackets without recursion and ignores those inside strings. With limit 1, "[[1]]"
// is refused at its second bracket. It does not check that brackets pair up; that is left to the
// parser.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned depth around.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

std::expected<nlohmann::ordered_json, std::string> parse_arguments(std::string_view text) {
    // No text at all counts as a call without arguments.
    if (text.empty()) return nlohmann::ordered_json::object();
    if (nested_deeper_than(text, kMaxArgumentDepth)) {
        return std::unexpected("the arguments are nested more than " + std::to_string(kMaxArgumentDepth) +
                               " levels deep");
    }
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected("the arguments are not valid JSON");
    return parsed;
}

std::string listen_answer(std::string_view arguments) {
    auto parsed = parse_arguments(arguments);
    if (!parsed || !parsed->is_object()) return "0";
    auto handler = parsed->find("handler");
    // The parser stores only non-negative integers as unsigned, so -1, 1.5 and "7" all give "0",
    // while 7 gives "7".
    if (handler == parsed->end() || !handler->is_number_unsigned()) return "0";
    return json_text(*handler);
}

}  // namespace framework
