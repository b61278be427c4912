// The program's mark as an icon: the gold shield with its "B", as the page draws it beside the vault,
// on the brand's navy. One drawing for every size: the 32 x 32 window icon is drawn at compile time,
// the other sizes when the program starts and when the package is built.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace config {

inline constexpr int kWindowIconSize = 32;

namespace mark {

struct Point {
    double x, y;
};

constexpr double root(double value) {
    if consteval {
        if (value <= 0) return 0;
        double guess = value < 1 ? 1 : value;
        for (int i = 0; i < 40; ++i) guess = (guess + value / guess) / 2;
        return guess;
    } else {
        return std::sqrt(value);
    }
}

// Squared, so that a search for the nearest of many takes one root at its end.
constexpr double squared_distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    const double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
    return ex * ex + ey * ey;
}

// The shield of the page's mark on its 100-unit grid (BrandMark's path): a point at the top,
// shoulders at 24, straight sides down to 55, then a curve to the bottom point. Its right half as
// a line through these points, the curve in 16 steps; the left half is its mirror image.
constexpr std::array<Point, 19> shield_half() {
    std::array<Point, 19> points{};
    points[0] = {50, 8};
    points[1] = {85, 24};
    points[2] = {85, 55};
    constexpr Point c0{85, 55}, c1{85, 74}, c2{70, 87}, c3{50, 94};
    for (int i = 1; i <= 16; ++i) {
        const double t = i / 16.0, s = 1 - t;
        const double a = s * s * s, b = 3 * s * s * t, c = 3 * s * t * t, d = t * t * t;
        points[2 + i] = {a * c0.x + b * c1.x + c * c2.x + d * c3.x, a * c0.y + b * c1.y + c * c2.y + d * c3.y};
    }
    return points;
}

inline constexpr auto kShield = shield_half();

// Distance to the shield's edge, negative inside.
constexpr double shield_distance(Point p) {
    const Point q{50 + (p.x < 50 ? 50 - p.x : p.x - 50), p.y};
    double edge = 1e9;
    bool inside = false;
    for (std::size_t i = 0; i + 1 < kShield.size(); ++i) {
        const Point a = kShield[i], b = kShield[i + 1];
        edge = std::min(edge, squared_distance_to_segment(q, a, b));
        // Every piece runs downwards, so the half-width at q's height comes from the piece spanning it.
        if (q.y >= a.y && q.y <= b.y && b.y > a.y) inside = q.x <= a.x + (b.x - a.x) * (q.y - a.y) / (b.y - a.y);
    }
    edge = root(edge);
    return inside ? -edge : edge;
}

// Distance to the centre line of the "B" drawn with a stroke of `width` units: a stem, and two
// bowls of straight bars and half circles, the lower one wider, between the cap height and the
// baseline where the page's text puts it (38 units high, baseline at 62).
constexpr double letter_distance(Point p, double width) {
    const double top = 35 + width / 2, bottom = 62 - width / 2, middle = 48.5;
    const double stem = 41 + width / 2;
    double bars = squared_distance_to_segment(p, {stem, top}, {stem, bottom});
    double best = 1e9;
    struct Bowl {
        double from, to, turn;
    };
    for (Bowl bowl : {Bowl{top, middle, 51}, Bowl{middle, bottom, 52.5}}) {
        const double radius = (bowl.to - bowl.from) / 2, centre = (bowl.from + bowl.to) / 2;
        bars = std::min(bars, squared_distance_to_segment(p, {stem, bowl.from}, {bowl.turn, bowl.from}));
        bars = std::min(bars, squared_distance_to_segment(p, {stem, bowl.to}, {bowl.turn, bowl.to}));
        if (p.x >= bowl.turn) {
            const double dx = p.x - bowl.turn, dy = p.y - centre;
            const double off = root(dx * dx + dy * dy) - radius;
            best = std::min(best, off < 0 ? -off : off);
        }
    }
    return std::min(best, root(bars));
}

struct Colour {
    double r, g, b;
};

inline constexpr Colour kNavy{0x1b, 0x2a, 0x4a};
inline constexpr Colour kGold{0xd4, 0xa3, 0x5a};

constexpr Colour over(Colour below, Colour above, double alpha) {
    return {below.r + (above.r - below.r) * alpha, below.g + (above.g - below.g) * alpha,
            below.b + (above.b - below.b) * alpha};
}

// How much of a pixel a shape covers, from the distance of the pixel's centre to its edge.
constexpr double coverage(double distance_in_pixels) { return std::clamp(0.5 - distance_in_pixels, 0.0, 1.0); }

}  // namespace mark

// Paints the mark into size x size RGBA pixels, rows from the top, every pixel opaque.
constexpr void paint_mark(std::span<std::uint8_t> rgba, int size) {
    using namespace mark;
    // The grid's units per pixel, for a shield (86 units high) that fills the square but for a margin.
    const double unit = 94.0 / size;
    // Lines as the page draws them, but never thinner than about a pixel, or small icons lose them.
    const double outline = std::max(size >= 64 ? 2.5 : 3.5, 1.25 * unit);
    const double stroke = std::max(3.0, 1.1 * unit);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const Point p{3 + (x + 0.5) * unit, 4 + (y + 0.5) * unit};
            const double shield = shield_distance(p);
            Colour colour = kNavy;
            // The page lays the shield in gold at 15% over its navy.
            colour = over(colour, kGold, 0.15 * coverage(shield / unit));
            const double edge = shield < 0 ? -shield : shield;
            colour = over(colour, kGold, coverage((edge - outline / 2) / unit));
            colour = over(colour, kGold, coverage((letter_distance(p, stroke) - stroke / 2) / unit));
            auto pixel = rgba.subspan(static_cast<std::size_t>(y * size + x) * 4, 4);
            pixel[0] = static_cast<std::uint8_t>(colour.r + 0.5);
            pixel[1] = static_cast<std::uint8_t>(colour.g + 0.5);
            pixel[2] = static_cast<std::uint8_t>(colour.b + 0.5);
            pixel[3] = 0xff;
        }
    }
}

consteval std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> draw_window_icon() {
    std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> pixels{};
    paint_mark(pixels, kWindowIconSize);
    return pixels;
}

inline constexpr auto kWindowIcon = draw_window_icon();

}  // namespace config
