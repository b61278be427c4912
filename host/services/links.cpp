#include "links.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdint>

#include "system/security.h"

namespace host::links {
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(std::uint32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The text without its outer White_Space, or none when it is not valid UTF-8 or holds White_Space
// or a control character inside. Walks the text once and copies nothing.
std::optional<std::string_view> trim_checked(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* first = nullptr;  // the first character that is not White_Space
    const char* last_end = start;  // just after the last one
    bool space_pending = false;    // White_Space seen after `first`, which counts once more follows
    for (const char* p = start; p < end;) {
        const std::uint32_t c = g_utf8_get_char(p);
        const char* next = g_utf8_next_char(p);
        if (is_white_space(c)) {
            if (first) space_pending = true;
        } else {
            if (is_control(c) || space_pending) return std::nullopt;
            if (!first) first = p;
            last_end = next;
        }
        p = next;
    }
    if (!first) return text.substr(0, 0);
    return text.substr(static_cast<std::size_t>(first - start), static_cast<std::size_t>(last_end - first));
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (g_ascii_tolower(text[i]) != lower_prefix[i]) return false;
    }
    return true;
}

bool is_host_char(char c) {
    c = g_ascii_tolower(c);
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '[' || c == ']';
}

mode_t g_browser_mask = 022;

// In the browser's process, before it runs: the file mode mask the user's programs normally get.
void restore_mask(gpointer) { ::umask(g_browser_mask); }

}  // namespace

std::optional<std::string_view> openable(std::string_view url) {
    if (url.size() > kMaxAddressBytes) return std::nullopt;
    auto kept = trim_checked(url);
    if (!kept) return std::nullopt;
    std::string_view rest = *kept;
    if (starts_with_ascii_nocase(rest, "https://")) {
        rest.remove_prefix(8);
    } else if (starts_with_ascii_nocase(rest, "http://")) {
        rest.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        if (!is_host_char(c)) return std::nullopt;
    }
    return kept;
}

std::string trimmed(std::string_view url) {
    if (url.size() > kMaxAddressBytes) return std::string(url);
    return std::string(trim_checked(url).value_or(url));
}

std::expected<void, std::string> open_in_browser(std::string_view address) {
    const std::string text(address);
    const char* scheme = starts_with_ascii_nocase(text, "https://") ? "https" : "http";
    GError* error = nullptr;
    GAppInfo* browser = g_app_info_get_default_for_uri_scheme(scheme);
    gboolean launched;
    if (browser && G_IS_DESKTOP_APP_INFO(browser)) {
        // The browser gets the mask the user's session gave this program, not the private one.
        g_browser_mask = security::session_file_mask();
        GList uris{const_cast<char*>(text.c_str()), nullptr, nullptr};
        launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(browser), &uris, nullptr,
                                                             G_SPAWN_SEARCH_PATH, restore_mask, nullptr, nullptr,
                                                             nullptr, &error);
    } else {
        launched = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
    }
    if (browser) g_object_unref(browser);
    if (!launched) {
        std::string message = error ? error->message : "No program could open the address";
        g_clear_error(&error);
        return std::unexpected(message);
    }
    return {};
}

}  // namespace host::links
