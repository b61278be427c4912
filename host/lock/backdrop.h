// The colour behind the page: what the window shows before the page has drawn and what the cover
// shows at every lock. The page publishes it; the host keeps the last one for the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host::backdrop {

struct Rgb {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The page's background in its light and dark schemes, for a start before it ever published one.
inline constexpr Rgb kLight{0xF8, 0xF6, 0xF1};
inline constexpr Rgb kDark{0x0F, 0x14, 0x20};

// "#rrggbb" (either case) and nothing else.
std::optional<Rgb> parse(std::string_view text);
std::string format(Rgb color);

// The kept colour in the data directory; nothing when none is kept or it is unreadable.
std::optional<Rgb> load(const std::filesystem::path& data_dir);
// Replaces the kept colour in one step; a failure only costs the next start its colour.
void save(const std::filesystem::path& data_dir, Rgb color);

// The colour to start with: the kept one, else the page's background in the scheme the desktop
// prefers (the one the page follows until the user chooses).
Rgb at_start(const std::filesystem::path& data_dir, bool desktop_prefers_dark);

}  // namespace host::backdrop
