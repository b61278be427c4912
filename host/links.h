// Opening a web address saved in the vault in the user's browser, never in the program's window.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace host::links {

// True for a plain http or https address whose host is made of ASCII letters, digits, "-", ".",
// "[" and "]", with nothing but outer white space around it and no white space or control
// character inside.
bool is_openable(std::string_view url);

// The address without the leading and trailing white space, as the opener receives it.
std::string trimmed(std::string_view url);

inline constexpr const char* kNotOpenable = "Only web addresses (http or https) can be opened.";

// Hands an address that is_openable accepts to the desktop's default browser. Main thread.
std::expected<void, std::string> open_saved_website(std::string_view url);

}  // namespace host::links
