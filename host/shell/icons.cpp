#include "icons.h"

#include <gtk/gtk.h>

#include "config/window_icon.h"

namespace host::icons {
namespace {

GdkPixbuf* pixbuf_of(std::vector<std::uint8_t>& pixels, int size) {
    return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr, nullptr);
}

}  // namespace

std::vector<std::uint8_t> draw(int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    config::paint_mark(pixels, size);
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
