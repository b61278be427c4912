/*
 * Reads the named arguments of one page call, checks their JSON types and answers the call through
 * its resolver. Each typed reader goes through argument(), which parses the payload on the first
 * read, keeps the document in args_ and gives a pointer into it. A reader that finds a wrong value
 * refuses the call itself and returns an empty result, so the body must then return without
 * answering a second time. From optional_text and optional_u64, an engaged outer value with an
 * empty inner one means the key was left out or null.
 */
#include "call.h"

#include <limits>

namespace host {
namespace {

// What kind of JSON value was sent, for refusal texts; the value itself is never echoed, since
// arguments can be secrets.
std::string kind(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        case nlohmann::json::value_t::number_float: return "floating point";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Binary and discarded values would land here, but JSON text has no binary values, and
        // argument() deals with a discarded document before it asks for a kind.
        default: return "value";
    }
}

}  // namespace

Call::Call(App& app, framework::Invocation invocation) : app_(&app), invocation_(std::move(invocation)) {}

// Goes out as a plain JSON string, not in the DbError form that fail() uses. If `db_exec` gets 5
// as its `sql`, the text ends in "invalid type: integer, expected a string".
void Call::refuse(std::string_view key, std::string_view why) {
    fail_text("invalid args `" + std::string(key) + "` for command `" + invocation_.name + "`: " + std::string(why));
}

// Null means that the call has been refused already. An optional key left out gives a JSON null,
// so readers handle it and an explicit null in one branch. The pointer leads into args_ or to the
// shared null; do not keep it once the call is moved or destroyed.
const nlohmann::ordered_json* Call::argument(std::string_view key, bool required) {
    // Has to come before the parse, since std::get below throws when the payload holds bytes.
    if (has_bytes()) {
        refuse(key, "command " + invocation_.name + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
        return nullptr;
    }
    if (!args_) {
        auto& text = std::get<std::string>(invocation_.payload);
        // Called without exceptions, the parser gives a discarded value for bad JSON. That is kept
        // too, so later reads refuse without parsing again. An empty payload counts as {}:
        // required keys are then missing and optional ones left out.
        args_ = nlohmann::ordered_json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
    }
    if (args_->is_discarded()) {
        refuse(key, "the arguments are not valid JSON");
        return nullptr;
    }
    if (!args_->is_object()) {
        refuse(key, "invalid type: " + kind(*args_) + ", expected a map");
        return nullptr;
    }
    auto it = args_->find(std::string(key));
    if (it == args_->end()) {
        if (required) refuse(key, "command " + invocation_.name + " missing required key " + std::string(key));
        // Static, because the pointer to it is used after this function has returned.
        static const nlohmann::ordered_json null_value;
        return required ? nullptr : &null_value;
    }
    return &*it;
}

std::optional<std::string> Call::text(std::string_view key) {
    const auto* value = argument(key, true);
    if (!value) return std::nullopt;
    if (!value->is_string()) {
        refuse(key, "invalid type: " + kind(*value) + ", expected a string");
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<framework::SecretString> Call::secret_text(std::string_view key) {
    const auto* value = argument(key, true);
    if (!value) return std::nullopt;
    if (!value->is_string()) {
        refuse(key, "invalid type: " + kind(*value) + ", expected a string");
        return std::nullopt;
    }
    // Move the text out of the parsed arguments so no second copy outlives the call.
    auto& held = const_cast<nlohmann::ordered_json&>(*value).get_ref<std::string&>();
    framework::SecretString secret(std::move(held));
    // Settles what the moved-from string holds: a second read of this key gives an empty text.
    held.clear();
    return secret;
}

std::optional<std::optional<std::string>> Call::optional_text(std::string_view key) {
    const auto* value = argument(key, false);
    if (!value) return std::nullopt;
    // The outer value is engaged and only the inner one is empty, so the caller does not take this
    // for a refusal.
    if (value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) {
        refuse(key, "invalid type: " + kind(*value) + ", expected a string or null");
        return std::nullopt;
    }
    return std::optional<std::string>(value->get<std::string>());
}

std::optional<nlohmann::ordered_json> Call::values(std::string_view key) {
    const auto* value = argument(key, true);
    if (!value) return std::nullopt;
    if (!value->is_array()) {
        refuse(key, "invalid type: " + kind(*value) + ", expected a sequence");
        return std::nullopt;
    }
    // A copy, so the same key can be read again.
    return *value;
}

std::optional<std::uint64_t> Call::u64(std::string_view key) {
    const auto* value = argument(key, true);
    if (!value) return std::nullopt;
    // The parser stores 7 as unsigned and -7 as signed, and is_number_integer() is true for both,
    // so the unsigned test has to come first. 7.0 is refused by its type, and so is an integer
    // above 2^64-1, which the parser turns into a float.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        refuse(key, "invalid value: negative integer, expected u64");
    } else {
        refuse(key, "invalid type: " + kind(*value) + ", expected u64");
    }
    return std::nullopt;
}

std::optional<std::optional<std::uint64_t>> Call::optional_u64(std::string_view key) {
    const auto* value = argument(key, false);
    if (!value) return std::nullopt;
    if (value->is_null()) return std::optional<std::uint64_t>();
    if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
    if (value->is_number_integer()) {
        refuse(key, "invalid value: negative integer, expected u64 or null");
    } else {
        refuse(key, "invalid type: " + kind(*value) + ", expected u64 or null");
    }
    return std::nullopt;
}

std::optional<bool> Call::optional_flag(std::string_view key) {
    const auto* value = argument(key, false);
    if (!value) return std::nullopt;
    if (value->is_null()) return false;
    if (!value->is_boolean()) {
        refuse(key, "invalid type: " + kind(*value) + ", expected a boolean or null");
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::uint32_t> Call::u32(std::string_view key) {
    const auto* value = argument(key, true);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        // 4294967295 is the largest value let through; the cast would turn 4294967296 into 0, so
        // it is refused instead.
        if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
        refuse(key, "invalid value: integer out of range, expected u32");
    } else if (value->is_number_integer()) {
        refuse(key, "invalid value: negative integer, expected u32");
    } else {
        refuse(key, "invalid type: " + kind(*value) + ", expected u32");
    }
    return std::nullopt;
}

std::shared_ptr<framework::Channel> Call::channel(std::string_view key) {
    const auto* value = argument(key, true);
    if (!value) return nullptr;
    std::shared_ptr<framework::Channel> channel;
    // A value that is not a string leaves the pointer empty and so gets the same refusal as a text
    // that names no channel.
    if (value->is_string()) channel = framework::IpcTransport::channel_for(invocation_, value->get<std::string>());
    if (!channel) refuse(key, "invalid value: expected a channel");
    return channel;
}

bool Call::has_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(invocation_.payload); }

// The payload keeps an emptied vector, so has_bytes() stays true while a second take gives
// nothing. A JSON payload also gives an empty vector; ask has_bytes() to tell the two apart.
std::vector<std::uint8_t> Call::take_bytes() {
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&invocation_.payload);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
}

WebKitWebView* Call::view() const { return invocation_.view ? invocation_.view->get() : nullptr; }

void Call::ok(const nlohmann::json& value) { invocation_.resolver.ok_json(value.dump()); }
void Call::ok_ordered(const nlohmann::ordered_json& value) { invocation_.resolver.ok_json(value.dump()); }
void Call::ok_bytes(std::vector<std::uint8_t> bytes) { invocation_.resolver.ok_bytes(std::move(bytes)); }
void Call::fail(const store::DbError& error) { invocation_.resolver.err_json(error.to_json().dump()); }
// The text is wrapped as a JSON string, so the page always gets valid JSON, even for a bare code.
void Call::fail_text(std::string_view text) { invocation_.resolver.err_json(nlohmann::json(text).dump()); }

}  // namespace host
