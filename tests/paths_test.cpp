/*
 * Checks that the data and cache folders are the XDG base plus the application's identifier, and
 * that a relative base gives an error.
 */
#include "system/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// GLib resolves the XDG directories once per process, so each case runs in a child.
TEST(Paths, NamedAfterTheIdentifier) {
    // The child's exit code carries the verdict: 0 only if both paths match.
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", "/tmp/bd-data", 1);
            setenv("XDG_CACHE_HOME", "/tmp/bd-cache", 1);
            auto data = host::data_dir();
            auto cache = host::cache_dir();
            bool ok = data && *data == "/tmp/bd-data/app.bryndlemar" && cache && *cache == "/tmp/bd-cache/app.bryndlemar";
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Paths, RelativeBaseIsAnIoError) {
    // The error is read only after !data holds, since a success has none.
    EXPECT_EXIT(
        {
            setenv("XDG_DATA_HOME", "relative/data", 1);
            auto data = host::data_dir();
            std::exit(!data && data.error().code == "io" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
