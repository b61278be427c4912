#include "icons.h"

#include <gtk/gtk.h>

#include "config/window_icon.h"

namespace host::icons {
namespace {

struct Rgb {
    double r, g, b;
};

// The artwork on a 32-unit grid (the size it was drawn for): a keyhole in warm white on teal
// that lightens towards the top. u and v are the centre of a sample in grid units.
Rgb sample(double u, double v) {
    Rgb teal{0x17, 0x4f - v / 2, 0x5f - v / 3};
    const double dx = u - 16, dy = v - 12;
    const bool head = dx * dx + dy * dy <= 36;
    const double half_width = (3 + static_cast<int>((v - 14) / 3)) / 2.0;
    const bool stem = v >= 14 && v <= 26 && dx >= -half_width && dx <= half_width;
    return head || stem ? Rgb{0xf7, 0xf3, 0xe8} : teal;
}

GdkPixbuf* pixbuf_of(std::vector<std::uint8_t>& pixels, int size) {
    return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr, nullptr);
}

}  // namespace

std::vector<std::uint8_t> draw(int size) {
    // Four by four samples a pixel, so the round head stays round at 16 and smooth at 256.
    constexpr int kSamples = 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    const double unit = 32.0 / size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            Rgb sum{0, 0, 0};
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    Rgb c = sample((x + (sx + 0.5) / kSamples) * unit, (y + (sy + 0.5) / kSamples) * unit);
                    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
                }
            }
            auto* pixel = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            constexpr double n = kSamples * kSamples;
            pixel[0] = static_cast<std::uint8_t>(sum.r / n + 0.5);
            pixel[1] = static_cast<std::uint8_t>(sum.g / n + 0.5);
            pixel[2] = static_cast<std::uint8_t>(sum.b / n + 0.5);
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

void install(const config::AppContext& context) {
    // Drawn once and kept: the icon theme holds the pixbufs for the life of the program.
    static std::vector<std::vector<std::uint8_t>> drawn;
    std::vector<std::uint8_t> artwork(context.window_icon.begin(), context.window_icon.end());
    for (int size : kSizes) {
        drawn.push_back(size == config::kWindowIconSize ? artwork : draw(size));
        GdkPixbuf* icon = pixbuf_of(drawn.back(), size);
        // Built-in icons are GTK 3's way to name an icon that no installed theme holds, as when
        // the program runs from its build folder.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_icon_theme_add_builtin_icon(kIconName, size, icon);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(icon);
    }
    gtk_window_set_default_icon_name(kIconName);
}

}  // namespace host::icons
