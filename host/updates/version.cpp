/*
 * Reads version texts, prints them back and puts them in order. parse_version cuts off the build
 * part, then the pre-release part, and checks each piece before it goes on to the three numbers.
 * compare_versions walks the pieces from most to least significant and stops at the first
 * difference. Numbers stay digit strings throughout, so their length has no limit and nothing can
 * overflow. The helpers work on views into the caller's text, which must outlive them.
 */
#include "updates/version.h"

#include <algorithm>
#include <vector>

namespace host::updates {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A version number or numeric pre-release identifier: digits without a leading zero.
bool is_number(std::string_view text) { return is_digits(text) && (text.size() == 1 || text.front() != '0'); }

// Empty parts are kept: "1..0" gives "1", "" and "0", and an empty text gives one empty part. The
// checks on the result rely on this to refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Leading zeros matter only in a pre-release: "rc.01" is refused there but passes as build
// metadata. "0a" passes as both, since it is not all digits.
bool valid_identifiers(std::string_view text, bool pre_release) {
    for (auto identifier : split_dots(text)) {
        if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) return false;
        if (pre_release && is_digits(identifier) && !is_number(identifier)) return false;
    }
    return true;
}

// Digit strings of any length, by value; equal values (leading zeros) tie here.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    auto significant = [](std::string_view text) {
        auto first = text.find_first_not_of('0');
        // Zero has no significant digit and becomes an empty view, shorter than any other number.
        return first == std::string_view::npos ? std::string_view() : text.substr(first);
    };
    a = significant(a);
    b = significant(b);
    // With leading zeros gone, more digits mean a larger number: "10" beats "9" by 2 digits to 1,
    // where text order would put "9" last.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// Identifier by identifier: numeric ones by value and below alphanumeric ones, alphanumeric ones in
// ASCII order; a longer list ranks above a shorter one that equals its beginning.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    auto left = split_dots(a);
    auto right = split_dots(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        const bool left_numeric = is_digits(left[i]);
        const bool right_numeric = is_digits(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (left_numeric && right_numeric) {
            order = compare_numbers(left[i], right[i]);
        } else if (left_numeric != right_numeric) {
            order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = left[i].compare(right[i]) <=> 0;
        }
        if (order != 0) return order;
    }
    // "rc" and "rc.1" tie on the part they share, so 1 part against 2 ranks "rc" lower.
    return left.size() <=> right.size();
}

}  // namespace

std::string Version::to_string() const {
    std::string text = major + "." + minor + "." + patch;
    if (!pre_release.empty()) text += "-" + pre_release;
    if (!build.empty()) text += "+" + build;
    return text;
}

std::optional<Version> parse_version(std::string_view text) {
    Version version;
    // The plus goes first because metadata may contain dashes: in "1.2.3+a-b" a search for the
    // dash would cut inside the build part.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first dash separates, so "1.0.0-x-y" has the pre-release "x-y".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto numbers = split_dots(text);
    if (numbers.size() != 3 || !std::all_of(numbers.begin(), numbers.end(), is_number)) return std::nullopt;
    version.major = std::string(numbers[0]);
    version.minor = std::string(numbers[1]);
    version.patch = std::string(numbers[2]);
    return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    for (auto [left, right] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}}) {
        if (auto order = compare_numbers(*left, *right); order != 0) return order;
    }
    // A version without a pre-release part ranks above the same version with one.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
    // Build metadata does not count in precedence, but different texts must not be equal.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto order = compare_identifiers(a.build, b.build); order != 0) return order;
    // "01" and "1" tie by value as build identifiers; the text comparison ranks "01" lower, so
    // different build texts do not come out equal.
    return a.build.compare(b.build) <=> 0;
}

}  // namespace host::updates
