/*
 * Splits an address into scheme, host and port with GLib, then accepts it as the app's own by
 * scheme and host alone; the string overload parses first and asks the other one.
 */
#include "security.h"

#include <glib.h>

#include "config/app_context.h"

namespace host::security {

std::optional<ParsedUrl> parse_url(std::string_view uri) {
    // GLib needs a terminated string, which a string_view does not promise.
    std::string text(uri);
    GError* error = nullptr;
    // No SCHEME_NORMALIZE: it would fill in default ports that the rules treat as absent.
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!parsed) {
        g_clear_error(&error);
        return std::nullopt;
    }
    ParsedUrl url;
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
    url.scheme = scheme;
    g_free(scheme);
    if (const char* host = g_uri_get_host(parsed)) url.host = host;
    int port = g_uri_get_port(parsed);
    bool default_port = (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
    // GLib gives -1 for an absent port. https with 443 also ends as none, while https with 80
    // keeps 80.
    if (port >= 0 && !default_port) url.port = port;
    g_uri_unref(parsed);
    return url;
}

bool is_app_url(const ParsedUrl& url) {
    if (url.scheme == config::kAppScheme) return url.host && *url.host == "localhost";
    return false;
}

bool is_app_url(std::string_view uri) {
    auto parsed = parse_url(uri);
    return parsed && is_app_url(*parsed);
}

}  // namespace host::security
