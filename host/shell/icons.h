// The program's icon under its application id, at the sizes desktops ask for, so that the window
// class, the icon name and the installed package all name one icon.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "config/app_context.h"

namespace host::icons {

inline constexpr const char* kIconName = "app.bryndlemar";
inline constexpr std::array<int, 7> kSizes = {16, 24, 32, 48, 64, 128, 256};

// The program's mark drawn at size x size pixels, RGBA rows from the top, edges smoothed.
std::vector<std::uint8_t> draw(int size);

// Registers the icon under kIconName at every size (the 32-pixel one is the context's own) and
// makes it the default icon of every window. Main thread, once, before the first window.
void install(const config::AppContext& context);

}  // namespace host::icons
