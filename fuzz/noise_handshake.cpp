// The first handshake message of a transfer or a direct sync comes from whoever connects first.
// The responder must refuse anything that is not a genuine initiator's message, whatever its
// length, without touching memory it does not own, and stay refusing for a second try.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transfer/noise.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

constexpr std::array<std::uint8_t, 32> kPrivate = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kPsk = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                               7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr std::array<std::uint8_t, 4> kPrologue = {'f', 'u', 'z', 'z'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto responder = transfer::noise::HandshakeState::responder(kPrivate, kPsk, kPrologue);
    require(responder.has_value());
    const std::span<const std::uint8_t> message(data, size);
    auto read = responder->read_message(message);
    // Forging the initiator's message needs the pre-shared key; nothing random passes.
    require(!read.has_value());
    require(!responder->finished());
    require(!responder->into_transport().has_value());
    return 0;
}
