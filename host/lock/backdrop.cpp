/*
 * Keeps one colour as a line of text in the data directory and reads it back for the next start.
 * Saving writes a temporary file beside the kept one and renames it into place; loading accepts
 * only what parse accepts. A missing or malformed file therefore ends in at_start's choice between
 * the two built-in colours.
 */
#include "backdrop.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "store/file_ops.h"

namespace host::backdrop {
namespace {

constexpr const char* kFile = "window-background";

// Callers pass exactly two digits, which fit the byte: "7f" gives 7 * 16 + 15 = 127.
std::optional<std::uint8_t> hex_pair(std::string_view text) {
    std::uint8_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = static_cast<std::uint8_t>(value * 16 + digit);
    }
    return value;
}

}  // namespace

std::optional<Rgb> parse(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    auto red = hex_pair(text.substr(1, 2));
    auto green = hex_pair(text.substr(3, 2));
    auto blue = hex_pair(text.substr(5, 2));
    if (!red || !green || !blue) return std::nullopt;
    return Rgb{*red, *green, *blue};
}

std::string format(Rgb color) {
    // Seven characters and the terminating zero.
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "#%02x%02x%02x", color.red, color.green, color.blue);
    return text.data();
}

std::optional<Rgb> load(const std::filesystem::path& data_dir) {
    store::UniqueFd fd(::open((data_dir / kFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    // Larger than the eight bytes save writes, so a file with extra text fails parse's length
    // check instead of being cut to a valid colour.
    std::array<char, 16> buffer{};
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    if (text.ends_with('\n')) text.remove_suffix(1);
    return parse(text);
}

void save(const std::filesystem::path& data_dir, Rgb color) {
    if (!store::make_private_dirs(data_dir)) return;
    const auto target = data_dir / kFile;
    const auto temporary = data_dir / (std::string(kFile) + ".new");
    // O_TRUNC empties a temporary file left by an interrupted save.
    store::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, store::kPrivateFileMode));
    if (!fd) return;
    const std::string text = format(color) + "\n";
    // Closing can report a late write error, so it is checked before the rename replaces the good
    // file.
    if (!store::write_all(fd.get(), text.data(), text.size()) || !fd.close()) {
        ::unlink(temporary.c_str());
        return;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

Rgb at_start(const std::filesystem::path& data_dir, bool desktop_prefers_dark) {
    if (auto kept = load(data_dir)) return *kept;
    return desktop_prefers_dark ? kDark : kLight;
}

}  // namespace host::backdrop
