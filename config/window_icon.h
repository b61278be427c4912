// The 32 x 32 RGBA window icon, drawn at compile time: a keyhole on the brand's deep teal.
#pragma once

#include <array>
#include <cstdint>

namespace config {

inline constexpr int kWindowIconSize = 32;

consteval std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> draw_window_icon() {
    std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> pixels{};
    for (int y = 0; y < kWindowIconSize; ++y) {
        for (int x = 0; x < kWindowIconSize; ++x) {
            // Background: teal, a little lighter towards the top.
            int r = 0x17, g = 0x4f - y / 2, b = 0x5f - y / 3;
            // Keyhole: a round head and a tapering stem, in warm white.
            int dx = 2 * x + 1 - 32, dy = 2 * y + 1 - 24;  // head centred at (16, 12), in half pixels
            bool head = dx * dx + dy * dy <= 12 * 12;
            int half_width = 3 + (y - 14) / 3;             // stem widens downwards
            bool stem = y >= 14 && y <= 25 && 2 * x + 1 >= 32 - 2 * half_width && 2 * x + 1 <= 32 + 2 * half_width;
            if (head || stem) r = 0xf7, g = 0xf3, b = 0xe8;
            auto* pixel = &pixels[static_cast<std::size_t>((y * kWindowIconSize + x) * 4)];
            pixel[0] = static_cast<std::uint8_t>(r);
            pixel[1] = static_cast<std::uint8_t>(g);
            pixel[2] = static_cast<std::uint8_t>(b);
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

inline constexpr auto kWindowIcon = draw_window_icon();

}  // namespace config
