/*
 * Checks the window colour that is kept from one start to the next: its text form, its file and
 * its fallbacks. The fixture hands each test a folder path that does not exist yet, so the first
 * load meets a missing folder and the first save has to create it. at_start prefers a kept colour
 * and otherwise takes the light or dark constant by its flag. One test reads the page's theme
 * source, so a background changed there must be changed in the constants too.
 */
#include "lock/backdrop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using host::backdrop::Rgb;

class Backdrop : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folder.
        dir = fs::temp_directory_path() / ("bd-backdrop-" + std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST(BackdropText, ReadsAndWritesHashAndSixHexDigits) {
    EXPECT_EQ(host::backdrop::parse("#0F1420"), (Rgb{0x0F, 0x14, 0x20}));
    EXPECT_EQ(host::backdrop::parse("#f8f6f1"), (Rgb{0xF8, 0xF6, 0xF1}));
    for (const char* bad : {"", "#", "0F1420", "#0F142", "#0F14200", "#0G1420", "#0F1420\n", " #0F1420", "rgb(1,2,3)"}) {
        EXPECT_FALSE(host::backdrop::parse(bad)) << bad;
    }
    // parse takes both cases but format writes lower case, with two digits a channel: {1, 2, 255}
    // becomes "#0102ff".
    EXPECT_EQ(host::backdrop::format({0x0F, 0x14, 0x20}), "#0f1420");
    EXPECT_EQ(host::backdrop::parse(host::backdrop::format({1, 2, 255})), (Rgb{1, 2, 255}));
}

TEST_F(Backdrop, KeepsTheLastColourForTheNextStart) {
    EXPECT_FALSE(host::backdrop::load(dir));
    EXPECT_EQ(host::backdrop::at_start(dir, false), host::backdrop::kLight);
    EXPECT_EQ(host::backdrop::at_start(dir, true), host::backdrop::kDark);

    host::backdrop::save(dir, host::backdrop::kDark);
    EXPECT_EQ(host::backdrop::load(dir), host::backdrop::kDark);
    EXPECT_EQ(host::backdrop::at_start(dir, false), host::backdrop::kDark) << "the kept colour wins over the desktop's";
    struct stat info {};
    ASSERT_EQ(::stat((dir / "window-background").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "window-background.new"));

    host::backdrop::save(dir, {1, 2, 3});
    EXPECT_EQ(host::backdrop::load(dir), (Rgb{1, 2, 3}));
}

TEST_F(Backdrop, ADamagedFileIsNoColour) {
    fs::create_directories(dir);
    for (const char* text : {"", "dark\n", "#12345\n", "#1234567890\n"}) {
        std::ofstream(dir / "window-background", std::ios::trunc) << text;
        EXPECT_FALSE(host::backdrop::load(dir)) << text;
        EXPECT_EQ(host::backdrop::at_start(dir, true), host::backdrop::kDark) << text;
    }
    // create_symlink fails if the name is taken, so the last damaged file has to go first.
    fs::remove(dir / "window-background");
    fs::create_symlink("/etc/hostname", dir / "window-background");
    EXPECT_FALSE(host::backdrop::load(dir)) << "a link is not followed";
}

// The colours for a start before the page ever published one are the page's own backgrounds.
TEST(BackdropText, MatchesThePagesBackgrounds) {
    std::ifstream file(fs::path(BRYNDLEMAR_SOURCE_DIR) / "web/desktop/theme/tokens.ts");
    ASSERT_TRUE(file) << "the page's theme tokens";
    std::stringstream text;
    text << file.rdbuf();
    const std::string tokens = text.str();
    auto background = [&](const std::string& palette) {
        std::smatch found;
        // [^}]*? cannot cross a closing brace, so each search stays inside its own palette.
        std::regex pattern("export const " + palette + R"(: Palette = \{[^}]*?background: '(#[0-9A-Fa-f]{6})')");
        // ASSERT returns void and so cannot be used in a lambda with a result. Without a match
        // found[1] is an empty text, which parse refuses, and the comparison below fails as well.
        EXPECT_TRUE(std::regex_search(tokens, found, pattern)) << palette;
        return host::backdrop::parse(found[1].str());
    };
    EXPECT_EQ(background("lightColors"), host::backdrop::kLight);
    EXPECT_EQ(background("darkColors"), host::backdrop::kDark);
}

}  // namespace
