// One call as a hostile page could make it: the first line is the command name as it stands in a
// byte call's path (escaped), the rest is the argument text. Nothing of it may throw, crash or
// recurse without bound; every answer must be JSON that reads back; only an exact command name
// may pass the permission table; arguments that are read are no deeper than the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arguments.h"
#include "config/command_grants.h"
#include "framework/ipc_codec.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

// The answer text must be one JSON string.
void require_json_string(const std::string& text) {
    auto json = framework::json_string(text);
    auto back = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    require(back.is_string());
}

std::size_t depth_of(const nlohmann::ordered_json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [at, depth] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *at) pending.push_back({&child, depth + 1});
    }
    return deepest;
}

// A refusal names the key and the command; its other parts are fixed texts.
template <class T>
void check(const host::Arguments::Read<T>& read, std::string_view key, const std::string& command) {
    if (read) return;
    require(read.error().starts_with("invalid args `" + std::string(key) + "` for command `" + command + "`: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view escaped = input.substr(0, newline);
    const std::string args(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

    static const config::CommandGrants grants = config::CommandGrants::resolve();
    const std::string name = framework::unescape_name(escaped).value_or(std::string(escaped));
    const bool granted = grants.allows(name, "main", true);
    if (granted) {
        // A granted name is plain ASCII without a NUL: nothing was cut or converted on the way.
        for (char c : name) require(c > 0x20 && c < 0x7f);
    }
    require(!grants.allows(name, "other", true) && !grants.allows(name, "main", false));
    require_json_string("Command " + name + " not allowed by ACL");
    require(nlohmann::json::accept(framework::listen_answer(args)));

    auto parsed = framework::parse_arguments(args);
    if (parsed) {
        require(depth_of(*parsed) <= framework::kMaxArgumentDepth);
        require(nlohmann::json::accept(framework::json_text(*parsed)));
    }

    const std::string command = granted ? name : "db_all";
    for (bool bytes : {false, true}) {
        host::Arguments arguments(command, bytes ? nullptr : &args);
        // Every reader is the same code whatever the key: a text, a list and a number key reach all of it.
        for (std::string_view key : {"sql", "params", "offset"}) {
            check(arguments.text(key), key, command);
            check(arguments.optional_text(key), key, command);
            check(arguments.u64(key), key, command);
            check(arguments.u32(key), key, command);
            check(arguments.channel_handle(key), key, command);
            auto values = arguments.take_values(key);
            check(values, key, command);
            if (values) require(values->is_array() && nlohmann::json::accept(framework::json_text(*values)));
            check(arguments.take_text(key), key, command);
        }
    }
    return 0;
}
