// The transfer's wire format, as pure functions over bytes: frames (a 2-byte big-endian length and
// that many bytes), the handshake's version payloads, and the message kinds with their bodies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace transfer {

inline constexpr std::size_t kMaxFrame = 65'535;
// A DATA body that still fits one frame: kind byte and tag included.
inline constexpr std::size_t kMaxDataBody = kMaxFrame - 16 - 1;

enum class Kind : std::uint8_t {
    Confirm = 1,
    Cancel = 2,
    Offer = 3,
    Accept = 4,
    Decline = 5,
    Key = 6,
    Data = 7,
    End = 8,
    Done = 9,
    Failed = 10,
    Ack = 11,
};

// The second byte of the desktop's handshake reply: the receiver is a computer.
inline constexpr std::uint8_t kReceiverComputer = 1;

// Cuts complete frames off the front of what a connection delivered, keeping a partial frame for
// the next read. Memory stays at most one frame beyond the last read.
class FrameReader {
public:
    void append(std::span<const std::uint8_t> bytes);
    // The next complete frame, valid until the next call of append or next.
    std::optional<std::span<const std::uint8_t>> next();
    std::size_t pending() const { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

// The 2-byte length in front of a frame of that size (at most kMaxFrame).
std::array<std::uint8_t, 2> frame_length(std::size_t size);

// The version the phone's handshake payload chooses: 2 if it lists 2, else 1 if it starts with
// 1, else 0 (none).
int choose_version(std::span<const std::uint8_t> payload);

// What the desktop keeps of an accepted OFFER.
struct Offer {
    std::string vault_id;
    std::string copy_id;  // empty in version 1
    std::uint64_t bytes = 0;
};

struct OfferMessage {
    Offer offer;
    bool restarted = false;
};

// A valid OFFER body of that version, or nothing.
std::optional<OfferMessage> parse_offer(std::span<const std::uint8_t> body, int version);

// END's body: nothing when it is not JSON; otherwise its "bytes" when that is an unsigned integer.
std::optional<std::optional<std::uint64_t>> parse_end(std::span<const std::uint8_t> body);

// A KEY body: at least 16 bytes of UTF-8.
bool valid_key(std::span<const std::uint8_t> body);

bool valid_utf8(std::span<const std::uint8_t> bytes);

// The desktop's JSON bodies: {"from":n} and {"at":n}.
std::string accept_body(std::uint64_t from);
std::string ack_body(std::uint64_t at);

}  // namespace transfer
