/*
 * Plays the phone's side of a transfer against the desktop. A Phone dials an address from the
 * transfer code, acts as the Noise initiator, and then exchanges length-prefixed frames whose
 * first decrypted byte is the message kind. The order is fixed: connect, then handshake (or
 * first_message and finish_handshake), since messages need the transport that finish_handshake
 * creates. send_backup drives an upload over such a Phone, drawing bytes from a Backup by offset,
 * so it can begin wherever the desktop's ACCEPT says. Seeded content and the SHA-256 helpers let
 * large transfers be compared without keeping a copy.
 */
#include "phone.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "protocol_labels.h"

namespace test_phone {
namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char digit[3];
    for (auto byte : bytes) {
        std::snprintf(digit, sizeof digit, "%02x", byte);
        text += digit;
    }
    return text;
}

}  // namespace

std::expected<Phone, std::string> Phone::connect(const std::string& code, std::optional<transfer::Ipv4> address) {
    auto decoded = transfer::decode(code);
    if (!decoded) return std::unexpected("not a transfer code");
    auto socket = transfer::Socket::connect(address.value_or(decoded->addresses.front()), decoded->port,
                                            milliseconds(3000));
    if (!socket) return std::unexpected(transfer::error_text(socket.error()));
    (void)socket->set_nodelay();
    Phone phone;
    phone.socket_ = std::move(*socket);
    phone.decoded_ = std::move(*decoded);
    // The exact text is kept because first_message mixes it into the handshake prologue.
    phone.code_ = code;
    return phone;
}

// Returns the framed message without sending it. Noise mixes the prologue into the handshake hash,
// so a prologue_code unlike the desktop's makes the handshake fail.
std::vector<std::uint8_t> Phone::first_message(std::span<const std::uint8_t> versions,
                                               std::optional<std::string> prologue_code) {
    const std::string prologue = std::string(labels::kTransferPrologueLabel) + prologue_code.value_or(code_);
    auto state = transfer::noise::HandshakeState::initiator(decoded_.public_key, decoded_.psk, bytes_of(prologue));
    handshake_.emplace(std::move(*state));
    auto message = handshake_->write_message(versions);
    std::vector<std::uint8_t> frame;
    auto length = transfer::frame_length(message->size());
    frame.assign(length.begin(), length.end());
    frame.insert(frame.end(), message->begin(), message->end());
    return frame;
}

std::expected<std::vector<std::uint8_t>, std::string> Phone::finish_handshake(milliseconds timeout) {
    Next::Status status;
    auto frame = read_frame(timeout, status);
    if (!frame) return std::unexpected(status == Next::Status::Timeout ? "no reply" : "closed before the reply");
    auto payload = handshake_->read_message(*frame);
    if (!payload) return std::unexpected(payload.error());
    // The number comes from the finished handshake's hash, so it is taken before handshake_ is
    // given up below.
    number_ = transfer::noise::matching_number(handshake_->handshake_hash());
    auto session = handshake_->into_transport();
    if (!session) return std::unexpected(session.error());
    transport_.emplace(std::move(*session));
    handshake_.reset();
    return payload;
}

std::expected<std::vector<std::uint8_t>, std::string> Phone::handshake(std::vector<std::uint8_t> versions) {
    if (!write_raw(first_message(versions))) return std::unexpected("cannot send the first message");
    return finish_handshake();
}

// Builds a frame without sending it: a 3-byte body becomes 4 bytes with the kind, then 2 + 4 +
// kTagSize on the wire. Each encryption uses up a Noise nonce, so frames must be delivered in the
// order they are sealed.
std::vector<std::uint8_t> Phone::seal(Kind kind, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> plain;
    plain.reserve(1 + body.size());
    plain.push_back(static_cast<std::uint8_t>(kind));
    plain.insert(plain.end(), body.begin(), body.end());
    const std::size_t sealed = plain.size() + transfer::noise::kTagSize;
    std::vector<std::uint8_t> frame(2 + sealed);
    auto length = transfer::frame_length(sealed);
    frame[0] = length[0];
    frame[1] = length[1];
    transport_->encrypt(plain, std::span(frame).subspan(2));
    return frame;
}

bool Phone::send(Kind kind, std::span<const std::uint8_t> body) {
    // The same buffers for every message, so the benchmark measures the desktop rather than this.
    plain_.resize(1 + body.size());
    plain_[0] = static_cast<std::uint8_t>(kind);
    std::copy(body.begin(), body.end(), plain_.begin() + 1);
    const std::size_t sealed = plain_.size() + transfer::noise::kTagSize;
    // Resizing keeps the capacity, so messages no longer than an earlier one need no new
    // allocation.
    frame_.resize(2 + sealed);
    auto length = transfer::frame_length(sealed);
    frame_[0] = length[0];
    frame_[1] = length[1];
    transport_->encrypt(plain_, std::span(frame_).subspan(2));
    return write_raw(frame_);
}

bool Phone::send_text(Kind kind, std::string_view text) { return send(kind, bytes_of(text)); }

bool Phone::write_raw(std::span<const std::uint8_t> bytes) { return socket_.write_all(bytes).has_value(); }

// reader_ keeps bytes between calls, so a frame already received is returned even with a zero
// timeout, and a half-received one can be completed by a later call. status is written on failure
// alone.
std::optional<std::vector<std::uint8_t>> Phone::read_frame(milliseconds timeout, Next::Status& status) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
        if (auto frame = reader_.next()) return std::vector<std::uint8_t>(frame->begin(), frame->end());
        const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        pollfd waiting{socket_.fd(), POLLIN, 0};
        // A negative poll timeout means wait forever, so a passed deadline becomes 0.
        int ready = poll(&waiting, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready == 0) {
            status = Next::Status::Timeout;
            return std::nullopt;
        }
        auto read = socket_.read(buffer);
        if (read.status == transfer::Socket::Read::Status::Retry) continue;
        if (read.status != transfer::Socket::Read::Status::Data) {
            status = Next::Status::Closed;
            return std::nullopt;
        }
        reader_.append(std::span(buffer).first(read.size));
    }
}

Next Phone::receive(milliseconds timeout) {
    Next next{Next::Status::Message, {}};
    auto frame = read_frame(timeout, next.status);
    if (!frame) return next;
    // A frame of kTagSize bytes or fewer has no room for the kind byte that plain[0] reads below.
    if (!transport_ || frame->size() <= transfer::noise::kTagSize) return {Next::Status::Broken, {}};
    std::vector<std::uint8_t> plain(frame->size() - transfer::noise::kTagSize);
    if (!transport_->decrypt(*frame, plain)) return {Next::Status::Broken, {}};
    next.message.kind = static_cast<Kind>(plain[0]);
    next.message.body.assign(plain.begin() + 1, plain.end());
    return next;
}

// Messages of other kinds are dropped on the way, under one deadline for them all. A timeout, a
// close and a broken message all give nullopt.
std::optional<Message> Phone::expect(Kind kind, milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto next = receive(left);
        if (next.status != Next::Status::Message) return std::nullopt;
        if (next.message.kind == kind) return next.message;
    }
}

// Frames that arrive first are thrown away undecrypted. Their nonces are not used up, so a later
// receive would fail; this belongs at the end of a conversation.
bool Phone::closed_within(milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        Next::Status status = Next::Status::Message;
        if (!read_frame(left, status)) return status == Next::Status::Closed;
    }
}

// Notices the hang-up without reading, so unread frames stay in the socket. poll reports POLLHUP
// and POLLERR even when they are not requested.
bool Phone::hung_up(milliseconds timeout) {
    pollfd waiting{socket_.fd(), POLLRDHUP, 0};
    return poll(&waiting, 1, static_cast<int>(timeout.count())) > 0 &&
           (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Phone::close() {
    socket_.shutdown_both();
    socket_.close();
}

// Depends on seed and offset alone, so any range can be made again without the bytes before it.
// Adding 1 keeps offset 0 from multiplying to 0; seed 0 at offset 0 gives 0x78.
std::uint8_t content_byte(std::uint64_t seed, std::uint64_t offset) {
    std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ULL ^ seed;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> 17);
}

std::string content_sha256(std::uint64_t seed, std::uint64_t size) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> piece(1 << 16);
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
        // 100'000 bytes go as 65'536 and then 34'464; size 0 skips the loop and gives the hash of
        // no bytes.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        for (std::size_t i = 0; i < n; ++i) piece[i] = content_byte(seed, at + i);
        crypto_hash_sha256_update(&state, piece.data(), n);
    }
    std::uint8_t digest[32];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest);
}

std::string file_sha256(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> piece(1 << 20);
    for (;;) {
        ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got <= 0) break;
        crypto_hash_sha256_update(&state, piece.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::uint8_t digest[32];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest);
}

Backup seeded_backup(std::uint64_t seed, std::uint64_t size) {
    Backup backup;
    backup.size = size;
    // seed is captured by value because the function outlives this call.
    backup.read = [seed](std::uint64_t offset, std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = content_byte(seed, offset + i);
    };
    return backup;
}

Backup file_backup(const std::string& path) {
    Backup backup;
    // Copies of the read function share this descriptor, and the last one to go closes it.
    auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), [](int* fd) {
        if (*fd >= 0) ::close(*fd);
        delete fd;
    });
    if (*fd < 0) return backup;
    backup.size = static_cast<std::uint64_t>(::lseek(*fd, 0, SEEK_END));
    backup.read = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            // pread takes its own offset, so the seek to the end does not matter; it may deliver
            // less than asked, hence the loop.
            ssize_t got = ::pread(*fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
    };
    return backup;
}

SendResult send_backup(Phone& phone, const Backup& backup, const SendOptions& options) {
    SendResult result;
    nlohmann::json offer{{"vaultId", backup.vault_id}, {"bytes", backup.size}, {"restarted", backup.restarted}};
    if (options.version >= 2) offer["copyId"] = backup.copy_id;
    // The comma expression sets the error first and then returns the result as filled so far.
    if (!phone.send_text(Kind::Offer, offer.dump())) return result.error = "cannot send OFFER", result;
    auto accept = phone.expect(Kind::Accept, options.timeout);
    if (!accept) return result.error = "no ACCEPT", result;
    result.accepted = true;
    if (options.version >= 2) {
        auto body = nlohmann::json::parse(accept->text(), nullptr, false);
        // A failed parse yields a discarded value instead of an exception and fails is_object; a
        // missing "from" reads as null and fails the number test.
        if (!body.is_object() || !body["from"].is_number_unsigned()) return result.error = "ACCEPT without from", result;
        result.from = body["from"].get<std::uint64_t>();
    }
    if (!phone.send_text(Kind::Key, backup.key)) return result.error = "cannot send KEY", result;

    // at is the next offset to send and acked the last one confirmed; their difference is in
    // flight. Starting both at from keeps bytes the desktop already held out of the window.
    std::uint64_t at = result.from;
    std::uint64_t acked = result.from;
    std::vector<std::uint8_t> piece(options.piece);
    // An ACK moves the window; CANCEL, FAILED or the connection's end stop the sending.
    auto handle = [&](const Next& next) -> bool {
        // Silence is no reason to stop, since the poll after each piece waits 0 ms. The window
        // loop checks for a timeout itself before calling this.
        if (next.status == Next::Status::Timeout) return true;
        if (next.status != Next::Status::Message) return false;
        if (next.message.kind == Kind::Ack) {
            auto body = nlohmann::json::parse(next.message.text(), nullptr, false);
            if (body.is_object() && body["at"].is_number_unsigned()) {
                acked = body["at"].get<std::uint64_t>();
                result.acks.push_back(acked);
            }
            return true;
        }
        return next.message.kind != Kind::Cancel && next.message.kind != Kind::Failed;
    };
    auto stop = [&](const char* error) {
        result.error = error;
        result.sent = at;
        return result;
    };
    while (at < backup.size) {
        // Checked between pieces, so with 1000-byte pieces from 0 a limit of 1500 stops at 2000.
        if (options.stop_after && at >= *options.stop_after) return stop("");
        // Version 2 waits for an acknowledgement once the window is full.
        while (options.version >= 2 && at - acked >= options.window) {
            // With a window of 4000 and pieces of 1000, the fifth piece waits here until an ACK
            // moves acked forward.
            auto next = phone.receive(options.timeout);
            if (next.status == Next::Status::Timeout) return stop("no ACK");
            if (!handle(next)) return stop("desktop ended the transfer");
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), backup.size - at));
        backup.read(at, std::span(piece).first(n));
        if (!phone.send(Kind::Data, std::span(piece).first(n))) return stop("cannot send DATA");
        at += n;
        if (options.on_sent && !options.on_sent(at)) return stop("stopped");
        // Takes at most one waiting message per piece, so ACKs are used and a CANCEL is seen
        // before the window fills.
        if (options.version >= 2 && !handle(phone.receive(milliseconds(0)))) return stop("desktop ended the transfer");
    }
    result.sent = at;
    // bytes is the whole size, even after a start at from. ended then means that END was written,
    // not that the desktop confirmed it.
    if (!phone.send_text(Kind::End, nlohmann::json{{"bytes", backup.size}}.dump())) return result.error = "cannot send END", result;
    result.ended = true;
    return result;
}

}  // namespace test_phone
