// Opening a web address saved in the vault in the user's browser, never in the program's window.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace host::links {

// Far longer than the address of any saved site; a longer one is refused before any work, so an
// oversized value cannot hold up the host.
inline constexpr std::size_t kMaxAddressBytes = 65536;

// The address without its outer white space, when it is a plain http or https address whose host
// is made of ASCII letters, digits, "-", ".", "[" and "]", with no white space or control
// character inside and no more than kMaxAddressBytes in all; none otherwise. One pass, no copy.
std::optional<std::string_view> openable(std::string_view url);

inline bool is_openable(std::string_view url) { return openable(url).has_value(); }

// The address without the leading and trailing white space, as the opener receives it.
std::string trimmed(std::string_view url);

inline constexpr const char* kNotOpenable = "Only web addresses (http or https) can be opened.";

// Hands an address that openable gave to the desktop's default browser, as a process of its own
// that does not inherit this program's private file mode mask. Main thread.
std::expected<void, std::string> open_in_browser(std::string_view address);

}  // namespace host::links
