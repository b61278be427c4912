/*
 * Checks that the table gives back the exported files unchanged and that serve_asset picks the
 * right file, content type and content security policy for a path. The expected bytes are read
 * from the export folder under BRYNDLEMAR_FIXTURES, which must be set when the tests run.
 * hash_source works out the expected script hashes from those bytes, apart from the code under
 * test.
 */
#include "config/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace config {
AssetTable assets_fixture();
}

namespace {

constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
// Browsers ignore 'unsafe-inline' in a directive that also lists a hash, so style-src must be kept
// free of them.
constexpr std::string_view kUnmodified[] = {"style-src"};

std::filesystem::path fixture(const std::string& key) {
    // Keys start with a slash, and joining an absolute path would throw away the folders before
    // it, so substr(1) drops the slash.
    return std::filesystem::path(std::getenv("BRYNDLEMAR_FIXTURES")) / "web_export" / key.substr(1);
}

std::vector<std::uint8_t> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string hash_source(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    // 32 digest bytes become 44 base64 characters, and EVP_EncodeBlock adds a null, which the
    // string constructor below relies on.
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

TEST(AssetTable, EveryFileComesBackUnchanged) {
    auto table = config::assets_fixture();
    // An empty table would pass the loop below without checking anything.
    ASSERT_GE(table.entries().size(), 7u);
    for (const auto& entry : table.entries()) {
        auto bytes = table.get(entry.key);
        ASSERT_TRUE(bytes) << entry.key;
        EXPECT_EQ(*bytes, read(fixture(std::string(entry.key)))) << entry.key;
    }
    EXPECT_FALSE(table.get("/missing.js"));
    EXPECT_FALSE(table.get("index.html")) << "keys start with a slash";
}

TEST(AssetTable, PathsResolveWithFallbacks) {
    auto table = config::assets_fixture();
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    // A folder path leads to its own index.html, as "/about" does with and without a closing
    // slash. A path that matches nothing gets the start page, even a script name such as
    // "/nope.js". Case counts, so "/Metadata.json" matches nothing.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/desktop", "/index.html"},
        {"/desktop/", "/index.html"},
        {"/desktop/deep/route", "/index.html"},
        {"/nope.js", "/index.html"},
        {"/about", "/about/index.html"},
        {"/about/", "/about/index.html"},
        {"/pdfjs/load.mjs", "/pdfjs/load.mjs"},
        {"/metadata.json", "/metadata.json"},
        {"/Metadata.json", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = config::serve_asset(table, c.path, kPolicy, kUnmodified);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
    }
}

TEST(AssetTable, ContentTypesFromBytesThenExtension) {
    auto table = config::assets_fixture();
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // The last two differ only in extension: "pixel.data" can be known as a PNG only from its
    // bytes, while scripts and JSON have no signature to go by.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/pdfjs/load.mjs", "text/javascript"},
        {"/_expo/static/js/web/entry-0123.js", "text/javascript"},
        {"/metadata.json", "application/json"},
        {"/assets/pixel.png", "image/png"},
        {"/assets/pixel.data", "image/png"},
    };
    for (const auto& c : cases) {
        auto served = config::serve_asset(table, c.path, kPolicy, kUnmodified);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
    }
}

TEST(AssetTable, PolicyOnHtmlOnlyWithScriptHashes) {
    auto table = config::assets_fixture();
    const auto entry = hash_source(read(fixture("/_expo/static/js/web/entry-0123.js")));
    const auto loader = hash_source(read(fixture("/pdfjs/load.mjs")));

    auto page = config::serve_asset(table, "/desktop", kPolicy, kUnmodified);
    ASSERT_TRUE(page && page->content_security_policy);
    // The whole text is compared, so the order counts too: 'self' first, then the entry script's
    // hash, then the loader's.
    EXPECT_EQ(*page->content_security_policy, "default-src 'self'; script-src 'self' " + entry + " " + loader +
                                                  "; style-src 'self' 'unsafe-inline'");

    // The about page's inline script is admitted by its own hash, on that page only.
    auto about = config::serve_asset(table, "/about", kPolicy, kUnmodified);
    ASSERT_TRUE(about && about->content_security_policy);
    // A browser hashes the exact text between the script tags, so these 15 characters must match
    // the page's, blanks included.
    const std::vector<std::uint8_t> inline_text{'v', 'a', 'r', ' ', 'i', 'n', 'l', 'i', 'n', 'e', ' ', '=', ' ', '1', ';'};
    EXPECT_NE(about->content_security_policy->find(hash_source(inline_text)), std::string::npos);
    EXPECT_EQ(page->content_security_policy->find(hash_source(inline_text)), std::string::npos);

    for (auto path : {"/pdfjs/load.mjs", "/metadata.json", "/assets/pixel.png"}) {
        auto served = config::serve_asset(table, path, kPolicy, kUnmodified);
        ASSERT_TRUE(served);
        EXPECT_FALSE(served->content_security_policy) << path;
    }
}

TEST(AssetTable, TheEmptyPageHasThePagesPolicy) {
    auto table = config::assets_fixture();
    auto empty = config::serve_asset(table, config::kEmptyPagePath, kPolicy, kUnmodified);
    ASSERT_TRUE(empty && empty->content_security_policy);
    EXPECT_EQ(std::string(empty->bytes.begin(), empty->bytes.end()), "<!DOCTYPE html>");
    EXPECT_EQ(empty->content_type, "text/html");
    auto page = config::serve_asset(table, "/desktop", kPolicy, kUnmodified);
    EXPECT_EQ(empty->content_security_policy, page->content_security_policy);
}

TEST(AssetTable, UnmodifiedDirectivesStayAsWritten) {
    constexpr std::string_view sources[] = {"'sha256-x'"};
    // style-src is on the unmodified list, so the source is dropped and the text comes back as it
    // was.
    EXPECT_EQ(config::policy_with_sources(kPolicy, "style-src", sources, kUnmodified), kPolicy);
    // A directive the policy lacks is appended with just the given sources; nothing is taken over
    // from default-src.
    EXPECT_EQ(config::policy_with_sources("default-src 'none'", "script-src", sources, kUnmodified),
              "default-src 'none'; script-src 'sha256-x'");
}

}  // namespace
