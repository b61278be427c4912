// The named arguments of one command call, read the way the page expects them to be refused:
// "invalid args `<key>` for command `<name>`: <why>". Values are never echoed in a refusal, since
// arguments can be secrets.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class Arguments {
public:
    template <class T>
    using Read = std::expected<T, std::string>;  // the error is the whole refusal text

    // `json`: the call's argument text; null when the call carried a raw byte body instead.
    Arguments(std::string_view command, const std::string* json);

    Read<std::string> text(std::string_view key);
    // The text moved out of the parsed arguments, so that no second copy of a secret stays behind.
    Read<std::string> take_text(std::string_view key);
    // A missing key and null both give an empty inner optional.
    Read<std::optional<std::string>> optional_text(std::string_view key);
    // An array of SQL values, moved out of the parsed arguments.
    Read<nlohmann::ordered_json> take_values(std::string_view key);
    Read<std::uint64_t> u64(std::string_view key);
    Read<std::uint32_t> u32(std::string_view key);
    // A missing key and null both give an empty inner optional.
    Read<std::optional<std::uint64_t>> optional_u64(std::string_view key);
    // A missing key and null both read as false.
    Read<bool> optional_flag(std::string_view key);
    // A string naming a channel; whether it names one is the transport's to say.
    Read<std::string> channel_handle(std::string_view key);

    // The refusal text for a key, for checks made after reading.
    std::string refusal(std::string_view key, std::string_view why) const;

private:
    Read<nlohmann::ordered_json*> find(std::string_view key, bool required);

    std::string command_;
    bool bytes_ = false;
    std::expected<nlohmann::ordered_json, std::string> parsed_;
};

}  // namespace host
