#include "security.h"

#include <gtest/gtest.h>

namespace {

TEST(IsAppUrl, OnlyTheAppSchemeOnLocalhost) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    const Case cases[] = {
        {"bryndlemar://localhost/", true},
        {"bryndlemar://localhost/index.html", true},
        {"bryndlemar://localhost:1234/a?b#c", true},
        {"bryndlemar://localhost/desktop/", true},
        {"BRYNDLEMAR://localhost/", true},
        {"bryndlemar://example/", false},
        {"bryndlemar://localhost.evil.com/", false},
        {"bryndlemar:///index.html", false},
        {"http://localhost/", false},
        {"https://localhost/", false},
        {"http://bryndlemar.localhost/", false},
        {"https://bryndlemar.localhost:8443/", false},
        {"https://example.com/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"blob:bryndlemar://localhost/0f3c", false},
        {"about:blank", false},
        {"mailto:x@y", false},
        {"javascript:alert(1)", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host::security::is_app_url(c.uri), c.allowed) << c.uri;
}

TEST(ParseUrl, DefaultPortsCountAsNone) {
    auto https = host::security::parse_url("https://example.com:443/x");
    ASSERT_TRUE(https);
    EXPECT_FALSE(https->port);
    auto other = host::security::parse_url("https://example.com:8443/x");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->port, 8443);
    auto custom = host::security::parse_url("bryndlemar://localhost:80/");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->port, 80);
}

}  // namespace
