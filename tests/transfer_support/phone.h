// The phone's side of a transfer, for tests, benchmarks and the whole-program peer: it reads the
// desktop's code, opens the Noise handshake as the initiator and speaks the session's messages,
// with every step exposed so tests can bend the protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/code.h"
#include "transfer/messages.h"
#include "transfer/noise.h"
#include "transfer/socket.h"

namespace test_phone {

using std::chrono::milliseconds;
using transfer::Kind;

struct Message {
    Kind kind{};
    std::vector<std::uint8_t> body;
    std::string text() const { return {body.begin(), body.end()}; }
};

struct Next {
    enum class Status { Message, Timeout, Closed, Broken } status;
    Message message;
};

class Phone {
public:
    // Reads the code and connects to its first address (or to `address` when given).
    static std::expected<Phone, std::string> connect(const std::string& code,
                                                     std::optional<transfer::Ipv4> address = std::nullopt);

    // The handshake's first message for these versions, not yet sent; the prologue comes from
    // `prologue_code` (another code than the one dialled makes a handshake that must fail).
    std::vector<std::uint8_t> first_message(std::span<const std::uint8_t> versions,
                                            std::optional<std::string> prologue_code = std::nullopt);
    // Reads the desktop's reply frame and turns to transport; the reply's payload.
    std::expected<std::vector<std::uint8_t>, std::string> finish_handshake(milliseconds timeout = milliseconds(5000));
    // Both steps; the reply's payload.
    std::expected<std::vector<std::uint8_t>, std::string> handshake(std::vector<std::uint8_t> versions = {1, 2});
    const std::string& number() const { return number_; }

    // One message sealed as a frame, length included.
    std::vector<std::uint8_t> seal(Kind kind, std::span<const std::uint8_t> body = {});
    bool send(Kind kind, std::span<const std::uint8_t> body = {});
    bool send_text(Kind kind, std::string_view text);
    bool write_raw(std::span<const std::uint8_t> bytes);
    // The next message from the desktop.
    Next receive(milliseconds timeout = milliseconds(5000));
    // Receives until a message of that kind, skipping others; nothing on timeout or close.
    std::optional<Message> expect(Kind kind, milliseconds timeout = milliseconds(5000));
    // True when the desktop ended the connection within the time (messages read on the way are dropped).
    bool closed_within(milliseconds timeout);
    // Whether the desktop has shut the connection down, without reading anything.
    bool hung_up(milliseconds timeout);
    void close();

    transfer::Socket& socket() { return socket_; }
    const transfer::DecodedCode& decoded() const { return decoded_; }

private:
    std::optional<std::vector<std::uint8_t>> read_frame(milliseconds timeout, Next::Status& status);

    transfer::Socket socket_;
    transfer::DecodedCode decoded_;
    std::string code_;
    std::optional<transfer::noise::HandshakeState> handshake_;
    std::optional<transfer::noise::Transport> transport_;
    transfer::FrameReader reader_;
    std::string number_;
    std::vector<std::uint8_t> plain_;
    std::vector<std::uint8_t> frame_;
};

// Deterministic test content: the byte at each offset of a backup made from a seed.
std::uint8_t content_byte(std::uint64_t seed, std::uint64_t offset);
std::string content_sha256(std::uint64_t seed, std::uint64_t size);
std::string file_sha256(const std::string& path);

struct Backup {
    std::string vault_id = "0b7e4c2a-5d1f-4e8a-9c3b-6a2d8f1e7c40";
    std::string copy_id = "copy-0123456789abcdef";
    std::string key = "correct horse battery staple";
    std::uint64_t size = 0;
    bool restarted = false;
    // Fills out with the bytes at offset.
    std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)> read;
};

Backup seeded_backup(std::uint64_t seed, std::uint64_t size);
// A file's bytes; empty read when it cannot be opened.
Backup file_backup(const std::string& path);

struct SendOptions {
    std::size_t piece = transfer::kMaxDataBody;
    std::uint64_t window = 4'194'304;  // version 2: the most bytes left unacknowledged
    int version = 2;
    std::optional<std::uint64_t> stop_after;  // stop sending (without END) once this many bytes are held
    // Called after each DATA with the bytes sent so far; false stops the sending there.
    std::function<bool(std::uint64_t sent)> on_sent;
    milliseconds timeout{10'000};
};

struct SendResult {
    bool accepted = false;
    std::uint64_t from = 0;
    std::vector<std::uint64_t> acks;
    std::uint64_t sent = 0;
    bool ended = false;  // END went out
    std::string error;
};

// After both sides confirmed: OFFER, ACCEPT, KEY, the DATA within the window, END.
SendResult send_backup(Phone& phone, const Backup& backup, const SendOptions& options = {});

}  // namespace test_phone
