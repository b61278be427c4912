// Writes the window icon as the PNG file the package installs for its desktop entry.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "config/window_icon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_icon <file.png>\n");
        return 2;
    }
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config::kWindowIcon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               config::kWindowIconSize, config::kWindowIconSize,
                                               config::kWindowIconSize * 4, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(icon, argv[1], "png", &error, nullptr);
    g_object_unref(icon);
    if (!saved) {
        std::fprintf(stderr, "write_icon: %s\n", error ? error->message : "failed");
        g_clear_error(&error);
        return 1;
    }
    return 0;
}
