// The program's mark is one drawing at every size: the window icon drawn at compile time, the other
// sizes drawn at start-up and into the package, and the page's site icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "config/window_icon.h"
#include "shell/icons.h"

namespace {

std::vector<std::uint8_t> rgba_of(GdkPixbuf* image) {
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* pixel = pixels + y * stride + x * channels;
            out.insert(out.end(), {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : std::uint8_t{0xff}});
        }
    }
    return out;
}

std::array<int, 3> at(const std::vector<std::uint8_t>& pixels, int size, int x, int y) {
    const auto* p = &pixels[static_cast<std::size_t>(y * size + x) * 4];
    return {p[0], p[1], p[2]};
}

TEST(Mark, IsOneDrawingAtCompileTimeAndAtRunTime) {
    auto drawn = host::icons::draw(config::kWindowIconSize);
    EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), config::kWindowIcon.begin(), config::kWindowIcon.end()));
}

TEST(Mark, IsTheGoldShieldWithItsLetterOnNavy) {
    constexpr int kSize = 256;
    auto pixels = host::icons::draw(kSize);
    for (std::size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 0xff) << "every pixel opaque";
    const std::array<int, 3> navy{0x1b, 0x2a, 0x4a}, gold{0xd4, 0xa3, 0x5a};
    EXPECT_EQ(at(pixels, kSize, 2, 2), navy) << "the corner lies outside the shield";
    EXPECT_EQ(at(pixels, kSize, kSize - 3, kSize - 3), navy);
    // The shield's top point, its right side halfway down, and the letter's stem, in gold.
    EXPECT_EQ(at(pixels, kSize, kSize / 2, 12), gold);
    EXPECT_EQ(at(pixels, kSize, 224, 120), gold);
    EXPECT_EQ(at(pixels, kSize, 108, 130), gold);
    // Inside, between the edge and the letter, the shield's light gold over navy.
    const auto inside = at(pixels, kSize, 80, 180);
    EXPECT_NE(inside, navy);
    EXPECT_GT(inside[0], navy[0]);
    EXPECT_LT(inside[0], gold[0]);
}

TEST(Mark, IsThePageSiteIcon) {
    const auto favicon = std::filesystem::path(BRYNDLEMAR_SOURCE_DIR) / "web/public/favicon.ico";
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(favicon.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(image), config::kWindowIconSize);
    auto pixels = rgba_of(image);
    g_object_unref(image);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), config::kWindowIcon.begin(), config::kWindowIcon.end()));
}

}  // namespace
