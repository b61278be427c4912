/*
 * Checks which addresses count as openable and what text the opener would get. A table runs
 * is_openable over schemes, hosts, user info, ports and whitespace, then trimmed and openable are
 * compared with exact strings. The last test pins the size limit at its edge. The tests share no
 * state, so their order does not matter.
 */
#include "services/links.h"

#include <gtest/gtest.h>

namespace {

TEST(IsOpenable, OnlyPlainWebAddresses) {
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://example.com", true},
        {"http://example.com/path?q=1#frag", true},
        {"  https://a.b \n", true},
        {"\u00a0https://a.b\u3000", true},
        {"HTTPS://A.B", true},
        {"HtTp://a.b", true},
        {"https://u:p@host:99/x", true},
        {"http://user:pw@host.test:8080/x?y#z", true},
        {"https://user@name@host/", true},
        {"https://xn--e-9ia.fr", true},
        {"https://[::1]/", true},
        {"https://192.168.0.1:8443/", true},
        {"https://a b", false},
        {"https://a.b/x y", false},
        {"https://a.b/\tx", false},
        {"https://a.b/\x7f", false},
        {"https://a.b/\u0085x", false},
        {"https://a.b/\u0085", true},  // trailing White_Space is trimmed
        {"https://a.b/\u200b", true},  // not White_Space: a zero-width space in a path passes
        {"https://a.b/\u2028x", false},
        {"javascript:alert(1)", false},
        {"mailto:x@y", false},
        {"file:///etc/passwd", false},
        {"ftp://a.b", false},
        {"https:a.b", false},
        {"https:/a.b", false},
        {"https://", false},
        {"https://u@", false},
        {"https://:80", false},
        {"https:///x", false},
        {"https://?q", false},
        {"https://#f", false},
        {"https://a_b.c", false},
        {"https://a%2eb", false},
        {"https://\u00e9.fr", false},
        {"", false},
        {"   ", false},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host::links::is_openable(c.url), c.openable) << c.url;
}

TEST(IsOpenable, OpenerGetsTheAddressTrimmedWithItsCase) {
    EXPECT_EQ(host::links::trimmed("  HTTPS://Example.COM/A \n"), "HTTPS://Example.COM/A");
    EXPECT_EQ(host::links::trimmed("https://a.b"), "https://a.b");
    // The ideographic space U+3000 and the plain space after it both go, while the capitals stay.
    EXPECT_EQ(host::links::openable("\u3000 HTTPS://Example.COM/A \n"), "HTTPS://Example.COM/A");
}

// An address from the vault can be any size; one far beyond a real site's is refused before it is
// decoded, so it cannot hold a worker or fill memory.
TEST(IsOpenable, OversizedAddressesAreRefusedByLength) {
    const std::string prefix = "https://example.com/";
    // Exactly kMaxAddressBytes long: the fill is the limit less the prefix's 20 bytes, so a single
    // further byte goes over.
    std::string longest = prefix + std::string(host::links::kMaxAddressBytes - prefix.size(), 'a');
    EXPECT_TRUE(host::links::is_openable(longest));
    EXPECT_FALSE(host::links::is_openable(longest + "a"));
    EXPECT_FALSE(host::links::is_openable(" " + longest)) << "the limit counts the address as it came";
    EXPECT_FALSE(host::links::is_openable(prefix + std::string(50'000'000, 'a')));
}

}  // namespace
