// Text forms the store hands to the page: UTF-8 checks and repair, base64 and hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace store {

bool is_utf8(std::string_view bytes);

// Appends `bytes` to `out`, each maximal invalid sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Standard alphabet with "+" and "/", padded with "=".
std::string base64(std::span<const std::uint8_t> bytes);

// Two lower-case digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace store
