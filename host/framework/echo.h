// Text the page sent, as an error may quote it back. The cut bounds how much of an argument comes
// back, not which part: a secret within the first kMaxEchoed bytes (a command name, a transaction
// action) comes back whole, and SQLite's own message, cut as a whole, can quote a token from
// anywhere in the SQL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framework {

inline constexpr std::size_t kMaxEchoed = 64;

// `text` itself when it has at most kMaxEchoed bytes; else its first kMaxEchoed bytes, cut before
// a UTF-8 character that would not fit whole, and "…" to show that the rest was left off.
inline std::string echoed(std::string_view text) {
    if (text.size() <= kMaxEchoed) return std::string(text);
    std::size_t cut = kMaxEchoed;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string kept(text.substr(0, cut));
    kept += "\u2026";
    return kept;
}

}  // namespace framework
