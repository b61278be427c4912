// Writes the program's icon into a hicolor tree (<folder>/<size>x<size>/apps/app.bryndlemar.png)
// at every size the running program registers, so the desktop entry and the window show one icon.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "config/window_icon.h"
#include "shell/icons.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_icon <hicolor folder>\n");
        return 2;
    }
    for (int size : host::icons::kSizes) {
        // The 32-pixel one is the window icon itself, as in the running program.
        auto pixels = size == config::kWindowIconSize
                          ? std::vector<std::uint8_t>(config::kWindowIcon.begin(), config::kWindowIcon.end())
                          : host::icons::draw(size);
        const auto folder = std::filesystem::path(argv[1]) / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        const auto file = folder / (std::string(host::icons::kIconName) + ".png");
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                                   nullptr, nullptr);
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr);
        g_object_unref(icon);
        if (!saved) {
            std::fprintf(stderr, "write_icon: %s: %s\n", file.c_str(), error ? error->message : "failed");
            g_clear_error(&error);
            return 1;
        }
    }
    return 0;
}
