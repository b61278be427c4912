// Hex text of the published vectors, both ways.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_hex {

// Digits are taken in pairs, so "0aff" gives 10 and 255; i + 1 in the bound keeps substr on whole
// pairs.
inline std::vector<std::uint8_t> bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::string text(std::span<const std::uint8_t> data) {
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char digit[3];
    for (auto byte : data) {
        std::snprintf(digit, sizeof digit, "%02x", byte);
        out += digit;
    }
    return out;
}

}  // namespace test_hex
