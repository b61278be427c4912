// A web address saved in a vault, as the page hands it to open_saved_website. Whatever it holds,
// the check answers at once; an address it accepts is a slice of the input without its outer
// white space, valid UTF-8, an http or https address with no ASCII white space or control
// character, accepted again as it is, and what the opener would be given.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/links.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

bool starts_with_nocase(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && g_ascii_strncasecmp(text.data(), lower.data(), lower.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto address = host::links::openable(url);
    require(address.has_value() == host::links::is_openable(url));
    if (!address) return 0;

    require(address->data() >= url.data() && address->data() + address->size() <= url.data() + url.size());
    require(url.size() <= host::links::kMaxAddressBytes);
    require(g_utf8_validate(address->data(), static_cast<gssize>(address->size()), nullptr));
    require(starts_with_nocase(*address, "http://") || starts_with_nocase(*address, "https://"));
    for (unsigned char c : *address) require(c > 0x20 && c != 0x7f);
    require(host::links::openable(*address) == address);
    require(host::links::trimmed(url) == *address);
    return 0;
}
