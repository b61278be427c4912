#include "store/encoding.h"

#include <sodium.h>

namespace store {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it starts a maximal invalid subpart; in
// that case `invalid` is how many bytes the subpart takes (the Unicode "maximal subpart" rule).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& invalid) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    invalid = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char next = byte(i + k);
        unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) return 0;
        invalid = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0, invalid = 0;
    while (i < bytes.size()) {
        // Plain ASCII runs are the common case in stored ciphertext.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            __builtin_memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        std::size_t length = sequence_length(bytes, i, invalid);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    if (is_utf8(bytes)) {
        out.append(bytes);
        return;
    }
    std::size_t i = 0, invalid = 0;
    while (i < bytes.size()) {
        std::size_t length = sequence_length(bytes, i, invalid);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            i += invalid;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
}

std::string base64(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the terminating NUL
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace store
