/*
 * Decides whether a saved address may go to the desktop's browser, and hands it over. The text is
 * decoded into code points, trimmed of outer white space and searched for inner white space and
 * control characters; scheme, authority and host are then cut out by hand. Launching repeats the
 * whole check itself, so a caller need not have made it first, and passes on the trimmed address.
 */
#include "links.h"

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace host::links {
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(std::uint32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Offset and length count bytes of the source text, so trim can cut it without splitting a
// character.
struct Char {
    std::uint32_t code;
    std::size_t offset;
    std::size_t length;
};

// Decodes UTF-8; nothing when the text is not valid UTF-8.
std::optional<std::vector<Char>> decode(std::string_view text) {
    std::vector<Char> chars;
    const char* start = text.data();
    const char* end = start + text.size();
    // Must come before the loop: g_utf8_get_char and g_utf8_next_char assume valid input.
    if (!g_utf8_validate(start, static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    for (const char* p = start; p < end; p = g_utf8_next_char(p)) {
        chars.push_back({g_utf8_get_char(p), static_cast<std::size_t>(p - start),
                         static_cast<std::size_t>(g_utf8_next_char(p) - p)});
    }
    return chars;
}

// The result is a view into text and lives no longer than it. Text of white space alone gives an
// empty view; nullopt means invalid UTF-8.
std::optional<std::string_view> trim(std::string_view text) {
    auto chars = decode(text);
    if (!chars) return std::nullopt;
    std::size_t first = 0, last = chars->size();
    while (first < last && is_white_space((*chars)[first].code)) ++first;
    while (last > first && is_white_space((*chars)[last - 1].code)) --last;
    if (first == last) return text.substr(0, 0);
    std::size_t begin = (*chars)[first].offset;
    std::size_t end = (*chars)[last - 1].offset + (*chars)[last - 1].length;
    return text.substr(begin, end - begin);
}

}  // namespace

// Invalid UTF-8 comes back unchanged.
std::string trimmed(std::string_view url) { return std::string(trim(url).value_or(url)); }

bool is_openable(std::string_view url) {
    auto kept = trim(url);
    if (!kept) return false;
    // Holds a value without a test, since trim has already decoded the text and cut it only
    // between characters.
    const auto chars = decode(*kept);
    for (const auto& c : *chars) {
        if (is_white_space(c.code) || is_control(c.code)) return false;
    }
    std::string lower(*kept);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view rest = lower;
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.empty()) return false;
    for (char c : host) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '[' || c == ']';
        if (!allowed) return false;
    }
    return true;
}

std::expected<void, std::string> open_saved_website(std::string_view url) {
    if (!is_openable(url)) return std::unexpected(kNotOpenable);
    const std::string address = trimmed(url);
    GError* error = nullptr;
    // The desktop's handler for the address's scheme, started as its own process; no shell.
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "No program could open the address";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return {};
}

}  // namespace host::links
