/*
 * Pins the values of the built-in application context and the strictness of its version parser.
 * The context tests each build their own context from the asset fixture, so they share no state.
 * Where a later line reads the first element of a list, an ASSERT on the size comes before it,
 * because a failed EXPECT would carry on into the read.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace config {
AssetTable assets_fixture();
}

namespace {

TEST(AppContext, IdentityWindowAndPackage) {
    auto context = config::build_app_context(config::assets_fixture());
    EXPECT_EQ(context.config.product_name, "Bryndlemar");
    EXPECT_EQ(context.config.identifier, "app.bryndlemar");
    EXPECT_EQ(context.package.version.to_string(), "1.0.0");
    EXPECT_EQ(context.package.package_name, "bryndlemar-desktop");
    EXPECT_EQ(context.package.description.size(), 71u);

    ASSERT_EQ(context.config.windows.size(), 1u);
    const auto& main = context.config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_FALSE(main.create_at_start);
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Bryndlemar");
    EXPECT_EQ(main.width, 1200);
    EXPECT_EQ(main.height, 800);
}

TEST(AppContext, PolicyHasElevenDirectivesInOrder) {
    auto context = config::build_app_context(config::assets_fixture());
    const auto& policy = context.config.security.content_security_policy;
    std::vector<std::string> names;
    for (std::size_t start = 0; start < policy.size();) {
        // The last directive has no "; " after it, so find gives npos and min turns that into the
        // end of the text. start then lands 2 past the end and the loop stops.
        auto end = std::min(policy.find("; ", start), policy.size());
        auto part = policy.substr(start, end - start);
        names.push_back(part.substr(0, part.find(' ')));
        start = end + 2;
    }
    const std::vector<std::string> expected = {"default-src", "script-src", "style-src", "img-src",
                                               "media-src",   "connect-src", "worker-src", "object-src",
                                               "frame-src",   "base-uri",    "form-action"};
    EXPECT_EQ(names, expected);
    // The closing semicolon is part of the check: a hash added after 'unsafe-inline' would make it
    // fail.
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    EXPECT_NE(policy.find("connect-src ipc: "), std::string::npos);
    ASSERT_EQ(context.config.security.unmodified_directives.size(), 1u);
    EXPECT_EQ(context.config.security.unmodified_directives.front(), "style-src");
}

TEST(AppContext, UpdaterSettingsAndIcon) {
    auto context = config::build_app_context(config::assets_fixture());
    const auto& updater = context.config.plugins.at("updater");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    auto endpoint = updater.at("endpoints")[0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json"));
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_TRUE(updater.at("requireSignedVersion").get<bool>());
    EXPECT_EQ(updater.at("windows").at("installMode"), "passive");

    // 32 x 32 pixels of 4 bytes each.
    ASSERT_EQ(context.window_icon.size(), 4096u);
    // Indexes 3, 7, 11 and so on are the alpha bytes, so the icon has to be fully opaque.
    for (std::size_t i = 3; i < context.window_icon.size(); i += 4) EXPECT_EQ(context.window_icon[i], 0xff);
}

TEST(SemanticVersion, ParsesAndRefuses) {
    auto version = config::parse_semantic_version("1.20.3-beta.1+build.5");
    EXPECT_EQ(version.major, 1u);
    EXPECT_EQ(version.minor, 20u);
    EXPECT_EQ(version.patch, 3u);
    EXPECT_EQ(version.pre_release, "beta.1");
    EXPECT_EQ(version.build, "build.5");
    // Besides missing and extra numbers, the list holds a letter for a number, a leading zero and
    // an empty number between two dots. Refusal is an exception here, not an empty result.
    for (auto bad : {"", "1", "1.0", "1.0.x", "01.0.0", "1..0", "1.0.0.0"}) {
        EXPECT_THROW(config::parse_semantic_version(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
