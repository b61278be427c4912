// Text the page sent, as an error may quote it back. An error stays short however long the
// argument was, and a secret in an argument (a transaction action, a literal in SQL) never comes
// back whole.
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
