// JSON text written straight into one buffer, in exactly the form the host's JSON library dumps
// (no spaces, UTF-8 kept, the same escapes and number forms), for answers too large to build as
// a document first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace store {

// A finished JSON text; `dump()` gives it, as a document's dump would.
struct JsonText {
    std::string text;
    const std::string& dump() const { return text; }
};

// A string value; `utf8` must be valid UTF-8.
void append_json_string(std::string& out, std::string_view utf8);
// A string value from any bytes, each invalid sequence replaced by U+FFFD.
void append_json_string_lossy(std::string& out, std::string_view bytes);
void append_json_number(std::string& out, std::int64_t value);
// A finite double in the shortest form that reads back the same ("1.0", "1e+300"); others are null.
void append_json_number(std::string& out, double value);

}  // namespace store
