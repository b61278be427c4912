// The host's Noise as a process of its own, for the page's interoperation test: one session over
// standard input and output, each message in a frame as on a connection.
//
//   noise_peer initiator REMOTE_STATIC PSK PROLOGUE     (hex)
//   noise_peer responder STATIC_PRIVATE PSK PROLOGUE
//
// The initiator's handshake payload is 1, 2 and the responder's 2, 1. After the handshake it sends
// one transport message, "hash <hex> number <six digits>", then answers every transport message
// with "echo:" and the message, until its input ends. Any failure ends it with status 1.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "transfer/noise.h"
#include "transfer_support/hex.h"

namespace {

using transfer::noise::HandshakeState;
using transfer::noise::kTagSize;

bool read_exact(std::uint8_t* into, std::size_t size) {
    return std::fread(into, 1, size, stdin) == size;
}

bool read_frame(std::vector<std::uint8_t>& body) {
    std::uint8_t length[2];
    if (!read_exact(length, 2)) return false;
    body.resize(static_cast<std::size_t>(length[0]) << 8 | length[1]);
    return body.empty() || read_exact(body.data(), body.size());
}

bool write_frame(std::span<const std::uint8_t> body) {
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    return std::fwrite(length, 1, 2, stdout) == 2 && std::fwrite(body.data(), 1, body.size(), stdout) == body.size() &&
           std::fflush(stdout) == 0;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "noise_peer: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: noise_peer initiator|responder KEY PSK PROLOGUE");
    const std::string role = argv[1];
    const auto key = test_hex::bytes(argv[2]);
    const auto psk = test_hex::bytes(argv[3]);
    const auto prologue = test_hex::bytes(argv[4]);
    if (key.size() != 32 || psk.size() != 32) return fail("keys are 32 bytes");
    const std::span<const std::uint8_t, 32> key32(key.data(), 32);
    const std::span<const std::uint8_t, 32> psk32(psk.data(), 32);

    auto made = role == "initiator" ? HandshakeState::initiator(key32, psk32, prologue)
                                    : HandshakeState::responder(key32, psk32, prologue);
    if (!made) return fail(made.error());
    HandshakeState& handshake = *made;

    std::vector<std::uint8_t> frame;
    if (role == "initiator") {
        const std::uint8_t versions[] = {1, 2};
        auto first = handshake.write_message(versions);
        if (!first || !write_frame(*first)) return fail("message 1");
        if (!read_frame(frame)) return fail("no message 2");
        auto reply = handshake.read_message(frame);
        if (!reply) return fail(reply.error());
    } else {
        if (!read_frame(frame)) return fail("no message 1");
        auto payload = handshake.read_message(frame);
        if (!payload) return fail(payload.error());
        const std::uint8_t reply[] = {2, 1};
        auto second = handshake.write_message(reply);
        if (!second || !write_frame(*second)) return fail("message 2");
    }
    if (!handshake.finished()) return fail("handshake not finished");

    const std::string said = "hash " + test_hex::text(handshake.handshake_hash()) + " number " +
                             transfer::noise::matching_number(handshake.handshake_hash());
    auto transport = handshake.into_transport();
    if (!transport) return fail(transport.error());

    auto send = [&](std::span<const std::uint8_t> plaintext) {
        std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
        return transport->encrypt(plaintext, sealed) && write_frame(sealed);
    };
    if (!send(std::span(reinterpret_cast<const std::uint8_t*>(said.data()), said.size()))) return fail("send");
    while (read_frame(frame)) {
        if (frame.size() < kTagSize) return fail("short message");
        std::vector<std::uint8_t> plain(frame.size() - kTagSize);
        if (!transport->decrypt(frame, plain)) return fail("message failed authentication");
        std::vector<std::uint8_t> echo{'e', 'c', 'h', 'o', ':'};
        echo.insert(echo.end(), plain.begin(), plain.end());
        if (!send(echo)) return fail("send");
    }
    return 0;
}
