/*
 * Parses version texts and compares the results, covering the order of releases, build metadata,
 * long numbers and malformed input. The order tests list versions from lowest to highest and
 * compare each pair in both directions, so the position in the list gives the expected result.
 * Texts go through one helper, except where parsing itself is tested.
 */
#include <gtest/gtest.h>

#include "updates/version.h"

using host::updates::compare_versions;
using host::updates::is_newer;
using host::updates::parse_version;
using host::updates::Version;

namespace {

// Throws on a text that does not parse, so a mistyped table entry fails its test instead of
// reading an empty optional.
Version v(const char* text) {
    auto parsed = parse_version(text);
    if (!parsed) throw std::invalid_argument(text);
    return *parsed;
}

TEST(UpdateVersion, OfferedOnlyWhenGreaterThanTheRunningVersion) {
    struct Case {
        const char* release;
        bool offered;
    };
    const Case cases[] = {
        {"1.0.1-beta.1", true}, {"1.0.0-rc.1", false}, {"1.0.0", false},   {"0.9.9", false},
        {"1.0.1", true},        {"1.1.0", true},       {"2.0.0-alpha", true}, {"0.99.99", false},
        // Build metadata alone makes a different, later text.
        {"1.0.0+build.2", true},
    };
    for (const auto& [release, offered] : cases) {
        EXPECT_EQ(is_newer(v(release), v("1.0.0")), offered) << release;
    }
}

TEST(UpdateVersion, FollowsTheSemanticVersioningPrecedenceChain) {
    const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",      "1.9.0",
                           "1.10.0",        "2.0.0"};
    for (std::size_t i = 0; i < std::size(chain); ++i) {
        for (std::size_t j = 0; j < std::size(chain); ++j) {
            // Comparing indexes covers each version against itself too. "beta.2" at 4 and
            // "beta.11" at 5 must give less, which holds for numbers but not for text.
            EXPECT_EQ(compare_versions(v(chain[i]), v(chain[j])), i <=> j) << chain[i] << " vs " << chain[j];
        }
    }
}

TEST(UpdateVersion, BuildMetadataOrdersTotallyAndNeverTies) {
    // Each below the next; different texts are never equal, however alike their values.
    const char* chain[] = {"1.0.0", "1.0.0+001", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a.1", "1.0.0+b"};
    // "+001" sorts below "+1" although both have the value 1, while "+2" sorts below "+10" by
    // value.
    for (std::size_t i = 0; i < std::size(chain); ++i) {
        for (std::size_t j = 0; j < std::size(chain); ++j) {
            EXPECT_EQ(compare_versions(v(chain[i]), v(chain[j])), i <=> j) << chain[i] << " vs " << chain[j];
        }
    }
    // Precedence still comes first.
    EXPECT_TRUE(compare_versions(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa")) < 0);
    EXPECT_TRUE(compare_versions(v("1.0.0+zzz"), v("1.0.1")) < 0);
}

TEST(UpdateVersion, NumbersOfAnyLengthCompareByValue) {
    // Twenty nines exceed a 64-bit integer, so conversion to one would overflow. In the next pair
    // the larger number starts with 1, so plain text order would get it wrong.
    EXPECT_TRUE(compare_versions(v("99999999999999999999.0.0"), v("9999999999999999999.0.0")) > 0);
    EXPECT_TRUE(compare_versions(v("1.0.0-rc.100000000000000000000"), v("1.0.0-rc.99999999999999999999")) > 0);
}

TEST(UpdateVersion, RefusesWhatIsNotASemanticVersion) {
    for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.0-",
                             "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0-a_b", "1.0.0+a+b", "1.0.0+ä", "-1.0.0", "1.-0.0"}) {
        EXPECT_FALSE(parse_version(text).has_value()) << '"' << text << '"';
    }
    // A leading zero is refused in a numeric pre-release part such as "-01", but accepted in
    // "-0a", which is not a number, and in build metadata.
    for (const char* text : {"0.0.0", "1.0.0-0", "1.0.0-0a", "1.0.0-x-y.7", "1.0.0+001", "1.0.0-rc.1+exp.sha.5114f85"}) {
        auto parsed = parse_version(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->to_string(), text);
    }
}

}  // namespace
