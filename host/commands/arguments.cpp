/*
 * Parses the argument text of a command call once, in the constructor, and hands out its values by
 * key and type. Each reader asks find() for the value, checks its JSON type and returns either the
 * value or the whole refusal text; answering the call is left to the caller. find() has three
 * outcomes: an error, a null pointer for an optional key left out, or a pointer into the parsed
 * document. The readers whose names begin with take_ empty the value they read, so such a key
 * should be read only once.
 */
#include "arguments.h"

#include <limits>

#include "framework/ipc_codec.h"

namespace host {
namespace {

using ordered_json = nlohmann::ordered_json;

// What kind of JSON value was sent, for refusal texts.
std::string kind(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return "boolean";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return "integer";
        case ordered_json::value_t::number_float: return "floating point";
        case ordered_json::value_t::string: return "string";
        case ordered_json::value_t::array: return "sequence";
        case ordered_json::value_t::object: return "map";
        // JSON text has no form for the kinds left over, binary and discarded.
        default: return "value";
    }
}

}  // namespace

// A null `json` marks a raw byte body: parsed_ then holds a JSON null that is not looked at, since
// find() tests bytes_ first. A failed parse is not reported here; its error waits in parsed_ and
// becomes the refusal of whichever key is read.
Arguments::Arguments(std::string_view command, const std::string* json)
    : command_(command),
      bytes_(json == nullptr),
      parsed_(json ? framework::parse_arguments(*json) : std::expected<ordered_json, std::string>(ordered_json())) {}

std::string Arguments::refusal(std::string_view key, std::string_view why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(why);
}

Arguments::Read<ordered_json*> Arguments::find(std::string_view key, bool required) {
    if (bytes_) {
        return std::unexpected(refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                                " but the IPC call used a bytes payload"));
    }
    if (!parsed_) return std::unexpected(refusal(key, parsed_.error()));
    if (!parsed_->is_object()) return std::unexpected(refusal(key, "invalid type: " + kind(*parsed_) + ", expected a map"));
    auto it = parsed_->find(key);
    if (it == parsed_->end()) {
        if (required) return std::unexpected(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
        return nullptr;  // an optional key left out
    }
    // A key that is present but null is found as well, even when it is required; the reader's type
    // check then refuses it with "invalid type: null".
    return &*it;
}

Arguments::Read<std::string> Arguments::text(std::string_view key) {
    // Two layers to keep apart: `value` tells whether the read was refused, `*value` is the
    // pointer. For a required key the pointer is never null, so the readers of such keys use it
    // without a test.
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected a string"));
    return (*value)->get<std::string>();
}

Arguments::Read<std::string> Arguments::take_text(std::string_view key) {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected a string"));
    auto& held = (*value)->get_ref<std::string&>();
    std::string text = std::move(held);
    // Settles what the moved-from string holds: a second read of this key gives an empty text and
    // no refusal.
    held.clear();
    return text;
}

Arguments::Read<std::optional<std::string>> Arguments::optional_text(std::string_view key) {
    auto value = find(key, false);
    if (!value) return std::unexpected(value.error());
    // The pointer test has to come first, as a key left out has no value to ask. Both {} and an
    // explicit null end here.
    if (!*value || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) {
        return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected a string or null"));
    }
    return std::optional<std::string>((*value)->get<std::string>());
}

Arguments::Read<ordered_json> Arguments::take_values(std::string_view key) {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected a sequence"));
    // A moved-from JSON value turns null, so an empty array is put in its place. The key keeps its
    // type, and a second read gives [] instead of a refusal.
    ordered_json values = std::move(**value);
    **value = ordered_json::array();
    return values;
}

Arguments::Read<std::uint64_t> Arguments::u64(std::string_view key) {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    // is_number_integer() is also true for unsigned values, so this test has to come first; only a
    // signed number then reaches the next line. 12 returns here, -12 is refused as negative and
    // 12.0 by its type.
    if ((*value)->is_number_unsigned()) return (*value)->get<std::uint64_t>();
    if ((*value)->is_number_integer()) return std::unexpected(refusal(key, "invalid value: negative integer, expected u64"));
    return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected u64"));
}

Arguments::Read<std::uint32_t> Arguments::u32(std::string_view key) {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    if ((*value)->is_number_unsigned()) {
        auto number = (*value)->get<std::uint64_t>();
        // The limit is 4294967295. The cast would turn 4294967296 into 0, so it is refused
        // instead.
        if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
        return std::unexpected(refusal(key, "invalid value: integer out of range, expected u32"));
    }
    if ((*value)->is_number_integer()) return std::unexpected(refusal(key, "invalid value: negative integer, expected u32"));
    return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected u32"));
}

Arguments::Read<std::optional<std::uint64_t>> Arguments::optional_u64(std::string_view key) {
    auto value = find(key, false);
    if (!value) return std::unexpected(value.error());
    if (!*value || (*value)->is_null()) return std::optional<std::uint64_t>();
    if ((*value)->is_number_unsigned()) return std::optional<std::uint64_t>((*value)->get<std::uint64_t>());
    if ((*value)->is_number_integer()) {
        return std::unexpected(refusal(key, "invalid value: negative integer, expected u64 or null"));
    }
    return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected u64 or null"));
}

Arguments::Read<bool> Arguments::optional_flag(std::string_view key) {
    auto value = find(key, false);
    if (!value) return std::unexpected(value.error());
    // A key left out, null and false itself all read as false; 0 or the text "false" is refused.
    if (!*value || (*value)->is_null()) return false;
    if (!(*value)->is_boolean()) return std::unexpected(refusal(key, "invalid type: " + kind(**value) + ", expected a boolean or null"));
    return (*value)->get<bool>();
}

Arguments::Read<std::string> Arguments::channel_handle(std::string_view key) {
    auto value = find(key, true);
    if (!value) return std::unexpected(value.error());
    // The same words Call::channel uses for a string that names no channel, so the page sees one
    // refusal for both.
    if (!(*value)->is_string()) return std::unexpected(refusal(key, "invalid value: expected a channel"));
    return (*value)->get<std::string>();
}

}  // namespace host
