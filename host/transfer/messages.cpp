/*
 * Cuts a received byte stream into frames, checks the message bodies found in them, and builds the
 * small pieces sent back. Bytes enter through FrameReader::append, and next then hands out views
 * into the reader's own buffer, so a frame must be used or copied before more bytes are appended.
 * The other functions keep no state between calls. A malformed body comes back as an empty result
 * or false rather than as an exception.
 */
#include "transfer/messages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace transfer {
namespace {

// Up to this value a double, which is how JavaScript stores numbers, holds every whole number
// exactly.
constexpr std::uint64_t kMaxOfferBytes = 9'007'199'254'740'991;  // 2^53 - 1

// The last argument turns exceptions off: bad JSON gives a discarded value, for which is_object()
// is false, so callers need no try block.
nlohmann::json parse_json(std::span<const std::uint8_t> body) {
    return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

bool valid_copy_id(const std::string& id) {
    if (id.size() < 16 || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

// Erasing and inserting can move the storage, which is why spans from next end here.
void FrameReader::append(std::span<const std::uint8_t> bytes) {
    // Drop what was handed out before growing, so the buffer holds at most one partial frame.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::span<const std::uint8_t>> FrameReader::next() {
    // An incomplete length or body leaves start_ alone, so the same frame is tried again after the
    // next append. Length bytes 01 02 mean 258, so 260 bytes must be pending. A length of zero
    // gives an empty span, which is a frame and not the "nothing yet" result.
    if (pending() < 2) return std::nullopt;
    const std::size_t size = (std::size_t{buffer_[start_]} << 8) | buffer_[start_ + 1];
    if (pending() < 2 + size) return std::nullopt;
    std::span<const std::uint8_t> frame(buffer_.data() + start_ + 2, size);
    start_ += 2 + size;
    return frame;
}

std::array<std::uint8_t, 2> frame_length(std::size_t size) {
    return {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

// The 2 counts at any position, the 1 only in front: {1, 2} gives 2, {1, 3} gives 1, and {3, 1}
// gives 0.
int choose_version(std::span<const std::uint8_t> payload) {
    if (std::find(payload.begin(), payload.end(), 2) != payload.end()) return 2;
    if (!payload.empty() && payload[0] == 1) return 1;
    return 0;
}

std::optional<OfferMessage> parse_offer(std::span<const std::uint8_t> body, int version) {
    auto json = parse_json(body);
    if (!json.is_object()) return std::nullopt;
    auto vault_id = json.find("vaultId");
    if (vault_id == json.end() || !vault_id->is_string() || vault_id->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    // An integer written without fraction or exponent parses as one of the integer types.
    auto bytes = json.find("bytes");
    // Negative numbers and forms such as 5.0 or 5e3 parse as other types and are refused here.
    if (bytes == json.end() || !bytes->is_number_unsigned()) return std::nullopt;
    const auto size = bytes->get<std::uint64_t>();
    if (size < 1 || size > kMaxOfferBytes) return std::nullopt;

    OfferMessage message;
    message.offer.vault_id = vault_id->get<std::string>();
    message.offer.bytes = size;
    // In version 1 a copyId in the body is ignored and the field stays empty.
    if (version >= 2) {
        auto copy_id = json.find("copyId");
        if (copy_id == json.end() || !copy_id->is_string() || !valid_copy_id(copy_id->get_ref<const std::string&>())) {
            return std::nullopt;
        }
        message.offer.copy_id = copy_id->get<std::string>();
    }
    // Unlike the fields above, a missing or non-boolean value does not reject the offer; it counts
    // as false.
    auto restarted = json.find("restarted");
    message.restarted = restarted != json.end() && restarted->is_boolean() && restarted->get<bool>();
    return message;
}

std::optional<std::optional<std::uint64_t>> parse_end(std::span<const std::uint8_t> body) {
    auto json = parse_json(body);
    if (json.is_discarded()) return std::nullopt;
    // The outer optional says whether the body was JSON, the inner one whether it held a usable
    // count. Returning a typed empty optional fills the outer one, whereas std::nullopt would
    // empty it.
    if (!json.is_object()) return std::optional<std::uint64_t>();
    auto bytes = json.find("bytes");
    if (bytes == json.end() || !bytes->is_number_unsigned()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(bytes->get<std::uint64_t>());
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // C0 and C1 are left out because they could only begin overlong forms. The mask keeps
            // the lead's payload bits: for E2 82 AC, code goes 0x2, 0x82, 0x20AC.
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The bytes left include the lead, so a sequence needs extra + 1 of them; this keeps the
        // reads below in bounds.
        if (bytes.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// The minimum counts bytes, not characters: eight two-byte characters are enough.
bool valid_key(std::span<const std::uint8_t> body) { return body.size() >= 16 && valid_utf8(body); }

std::string accept_body(std::uint64_t from) { return "{\"from\":" + std::to_string(from) + "}"; }
std::string ack_body(std::uint64_t at) { return "{\"at\":" + std::to_string(at) + "}"; }

}  // namespace transfer
