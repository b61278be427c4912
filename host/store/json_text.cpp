#include "store/json_text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>

#include "store/encoding.h"

namespace store {
namespace {

// 0: copied as is; otherwise the letter after the backslash, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* run = utf8.data();
    const char* end = utf8.data() + utf8.size();
    for (const char* p = run; p != end; ++p) {
        char escape = kEscape[static_cast<unsigned char>(*p)];
        if (escape == 0) continue;
        out.append(run, p);
        run = p + 1;
        if (escape == 'u') {
            auto byte = static_cast<unsigned char>(*p);
            const char code[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
            out.append(code, sizeof code);
        } else {
            const char pair[] = {'\\', escape};
            out.append(pair, sizeof pair);
        }
    }
    out.append(run, end);
    out.push_back('"');
}

void append_json_string_lossy(std::string& out, std::string_view bytes) {
    if (is_utf8(bytes)) return append_json_string(out, bytes);
    std::string repaired;
    repaired.reserve(bytes.size() + 8);
    append_utf8_lossy(repaired, bytes);
    append_json_string(out, repaired);
}

void append_json_number(std::string& out, std::int64_t value) {
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // The library's own shortest round-trip form, so the text matches its dump byte for byte.
    std::array<char, 64> digits;
    char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), end);
}

}  // namespace store
