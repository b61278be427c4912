/*
 * Drives one receive session from the accepted connection to the complete file. run_session reads
 * bytes without the mutex, cuts them into frames and hands each to handle_frame, which passes it
 * to handshake_step or, after the handshake, to dispatch. An error comes back as a Reason, which
 * either drops the peer or goes to fail(). fail() and finish() publish the final state, after
 * which ended() turns further calls into no-ops. User calls come from other threads under the same
 * mutex; close() wakes the reading thread through the eventfd and a socket shutdown.
 */
#include "transfer/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <thread>

namespace transfer {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Waits up to the read timeout for bytes on the connection or a signal on wake (which is then
// taken); true when the connection has something to read, its end or an error included.
bool readable(const Socket& connection, int wake) {
    pollfd watched[2] = {{connection.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    const int count = ::poll(watched, wake >= 0 ? 2 : 1, static_cast<int>(kReadTimeout.count()));
    // A timeout and an interrupted poll both give false, which sends the caller round its loop to
    // check the timers. Any other poll error gives true, so the read that follows meets it.
    if (count <= 0) return count < 0 && errno != EINTR;
    // Reading an eventfd sets its counter back to zero, so one read takes all the signals sent so
    // far. Left unread, it would make every later poll return at once.
    if (wake >= 0 && watched[1].revents != 0) {
        std::uint64_t signals = 0;
        (void)!::read(wake, &signals, sizeof signals);
    }
    // False after a wake alone: the caller must not start a read that has nothing to fetch.
    return watched[0].revents != 0;
}

// Free space of the file system that will hold the folder (or its nearest existing parent).
std::optional<std::uint64_t> free_space(std::filesystem::path path) {
    for (;;) {
        struct statvfs info {};
        // The blocks open to unprivileged users times the fragment size: 1,000 blocks of 4,096
        // bytes give 4,096,000. Widening the first factor keeps the product in 64 bits.
        if (::statvfs(path.c_str(), &info) == 0) return std::uint64_t{info.f_bavail} * info.f_frsize;
        // The root is its own parent, which ends the climb: a missing /a/b is tried as /a/b, /a
        // and then /.
        if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
        path = path.parent_path();
    }
}

}  // namespace

std::string_view to_string(Reason reason) {
    switch (reason) {
        case Reason::Expired: return "expired";
        case Reason::Handshake: return "handshake";
        case Reason::Version: return "version";
        case Reason::Cancelled: return "cancelled";
        case Reason::Closed: return "closed";
        case Reason::Protocol: return "protocol";
        case Reason::Failed: return "failed";
        case Reason::Attempts: return "attempts";
    }
    return "failed";
}

nlohmann::ordered_json TransferState::to_json() const {
    nlohmann::ordered_json json;
    // The last branch takes whatever type is left and reads reason and can_resume from it, so a
    // new state type needs its own branch ahead of it.
    std::visit(
        [&json](const auto& fields) {
            using T = std::decay_t<decltype(fields)>;
            if constexpr (std::is_same_v<T, Waiting>) {
                json["phase"] = "waiting";
                json["code"] = fields.code;
                json["expiresAt"] = fields.expires_at;
            } else if constexpr (std::is_same_v<T, Confirm>) {
                json["phase"] = "confirm";
                json["number"] = fields.number;
                json["confirmedHere"] = fields.confirmed_here;
            } else if constexpr (std::is_same_v<T, Preparing>) {
                json["phase"] = "preparing";
            } else if constexpr (std::is_same_v<T, Transferring>) {
                json["phase"] = "transferring";
                json["done"] = fields.done;
                json["total"] = fields.total;
                json["resumed"] = fields.resumed;
                json["restarted"] = fields.restarted;
            } else if constexpr (std::is_same_v<T, Received>) {
                json["phase"] = "received";
            } else if constexpr (std::is_same_v<T, Done>) {
                json["phase"] = "done";
            } else {
                json["phase"] = "failed";
                json["reason"] = to_string(fields.reason);
                json["canResume"] = fields.can_resume;
            }
        },
        phase);
    return json;
}

// deadline is reused for the handshake and confirm timers, so code_deadline keeps the code's own
// expiry. It is initialised from deadline and must stay declared after it. The two buffers are
// sized once for the largest frame, the outgoing one with 2 more bytes for the length prefix.
Core::Core(Staging staging_folder, noise::HandshakeState responder, TransferTimeouts session_timeouts,
           TransferState waiting, Emitter state_emitter)
    : staging(std::move(staging_folder)),
      fresh_responder(std::move(responder)),
      timeouts(session_timeouts),
      deadline(Clock::now() + session_timeouts.code_lifetime),
      code_deadline(*deadline),
      last_activity(Clock::now()),
      last_progress(Clock::now()),
      state(std::move(waiting)),
      emitter(std::move(state_emitter)),
      plaintext_(kMaxFrame),
      outgoing_(2 + kMaxFrame) {
    // Without it the session still works, its ACKs waiting for the next read's timeout.
    wake = store::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Frames bytes without encrypting them, for the handshake reply that is sent before a transport
// exists; send() is the encrypted counterpart.
std::optional<Reason> Core::write_frame(Socket& connection, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxFrame) return Reason::Protocol;
    // Length and bytes leave in one write.
    auto length = frame_length(bytes.size());
    std::vector<std::uint8_t> frame(length.begin(), length.end());
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    if (!connection.write_all(frame)) return Reason::Closed;
    return std::nullopt;
}

// Builds length prefix, then the sealed kind byte and body, then the tag. With Noise's 16-byte tag
// a 32-byte body makes 33 plain and 49 sealed bytes, so the prefix says 49 and 51 bytes leave in
// one write.
std::optional<Reason> Core::send(Kind kind, std::span<const std::uint8_t> body) {
    if (!transport) return Reason::Closed;
    const std::size_t plain = 1 + body.size();
    if (plain + noise::kTagSize > kMaxFrame) return Reason::Protocol;
    std::vector<std::uint8_t> message(plain);
    message[0] = static_cast<std::uint8_t>(kind);
    std::copy(body.begin(), body.end(), message.begin() + 1);
    const std::size_t sealed = plain + noise::kTagSize;
    auto length = frame_length(sealed);
    outgoing_[0] = length[0];
    outgoing_[1] = length[1];
    const bool encrypted = transport->transport.encrypt(message, std::span(outgoing_).subspan(2, sealed));
    sodium_memzero(message.data(), message.size());
    if (!encrypted) return Reason::Protocol;
    if (!transport->socket.write_all(std::span(outgoing_).first(2 + sealed))) return Reason::Closed;
    return std::nullopt;
}

std::optional<Reason> Core::send_json(Kind kind, const std::string& json) { return send(kind, bytes_of(json)); }

void Core::set(TransferState next) {
    // The first final state stays: a late cancel or timer cannot replace the outcome already
    // published.
    if (ended()) return;
    state = std::move(next);
    // Runs with the mutex held, so an emitter must not call back into the Receiver's methods,
    // which lock the same non-recursive mutex.
    if (emitter) emitter(state);
}

void Core::drop_key() { key.reset(); }

void Core::fail(Reason reason, bool notify) {
    if (ended()) return;
    // Worked out before the file and the connection are torn down. A Closed in Receiving under
    // version 2 with 5,000,000 bytes received can resume; the same bytes after a Cancelled cannot
    // and are removed.
    const bool can_resume = reason == Reason::Closed && version >= 2 &&
                            (stage == Stage::AwaitingKey || stage == Stage::Receiving) && received > 0;
    // send() returns nothing on success, so noticed is true only if the notice was written. It
    // needs the transport and so comes before close(), which reads the flag to choose how to shut
    // down.
    if (notify) noticed = !send(reason == Reason::Cancelled ? Kind::Cancel : Kind::Failed);
    if (file) {
        // The bytes a resume will continue from are on the disk before the file is let go.
        if (can_resume) {
            (void)file->finish(false);
        } else {
            file->abandon();
        }
        file.reset();
    }
    drop_key();
    handshake.reset();
    fresh_responder.reset();
    listener.close();
    // Only a session that opened the staging file itself removes it. A code that expires unused
    // leaves an earlier session's partial file in place for the next resume.
    if (!can_resume && staging_opened) staging.remove();
    close();
    set(TransferState{Failed{reason, can_resume}});
}

void Core::close() {
    if (transport) {
        // After a notice the phone may still be sending: the session thread reads on until it has
        // the end, so that no reset overtakes the notice (run_session).
        if (noticed) {
            transport->socket.shutdown_write();
        } else {
            transport->socket.shutdown_both();
        }
        transport.reset();
    }
    // The session thread sees the end at once rather than at its next read timeout.
    if (wake) {
        const std::uint64_t signal = 1;
        (void)!::write(wake.get(), &signal, sizeof signal);
    }
    // Held only from accept until the handshake reply, while there is no transport. It duplicates
    // the descriptor the session thread reads, and the shutdown acts on the connection itself, so
    // that thread's read ends too; closing this copy alone would not do that.
    if (shutdown_stream) {
        shutdown_stream.shutdown_both();
        shutdown_stream.close();
    }
}

void Core::finish(FinishOutcome outcome) {
    if (stage != Stage::ReceivedFile || ended()) return;
    // A phone that has closed the connection, or has itself sent Cancel or Failed, gets no notice.
    if (!peer_closed) {
        const Kind notice = outcome == FinishOutcome::Saved       ? Kind::Done
                            : outcome == FinishOutcome::Cancelled ? Kind::Cancel
                                                                  : Kind::Failed;
        noticed = !send(notice);
    }
    drop_key();
    // Done for Saved as well, so the caller must have its copy of the file before it reports the
    // outcome.
    staging.remove();
    close();
    switch (outcome) {
        case FinishOutcome::Saved: set(TransferState{Done{}}); break;
        case FinishOutcome::Cancelled: set(TransferState{Failed{Reason::Cancelled, false}}); break;
        case FinishOutcome::Failed: set(TransferState{Failed{Reason::Failed, false}}); break;
    }
}

Transferring Core::progress() const { return {received, offer ? offer->bytes : 0, resumed, restarted}; }

std::optional<Reason> Core::on_offer(std::span<const std::uint8_t> body) {
    auto message = parse_offer(body, version);
    if (!message) return Reason::Protocol;
    const std::uint64_t now = wall_clock_ms();
    std::uint64_t held = staging.held_bytes(message->offer, now);
    // Bytes held from an earlier session count only if they fit the offer; otherwise the transfer
    // starts from zero. This also keeps the unsigned subtraction below from wrapping.
    if (held < 1 || held > message->offer.bytes) held = 0;
    // A backup the disk cannot hold fails now rather than after filling it.
    auto space = free_space(staging.dir());
    // Only the missing part needs room: an offer of 10,000,000 bytes with 4,000,000 held needs
    // 6,000,000 free. If the free space cannot be found out, the offer fails as well.
    if (!space || *space < message->offer.bytes - held) return Reason::Failed;

    stage = Stage::AwaitingKey;
    received = held;
    auto opened = staging.open(message->offer, held, now);
    if (!opened) return Reason::Failed;
    try {
        // An exception that left the session thread would terminate the program, so it becomes a
        // Reason here.
        file = std::make_unique<IncomingWriter>(std::move(*opened), wake.get(), kWriteAhead);
    } catch (const std::system_error&) {
        return Reason::Failed;
    }
    staging_opened = true;
    resumed = held > 0;
    restarted = message->restarted;
    offer = std::move(message->offer);
    last_activity = Clock::now();
    set(TransferState{progress()});
    // Version 2 is told how many bytes are already held; version 1 gets an empty body.
    if (version >= 2) return send_json(Kind::Accept, accept_body(held));
    return send(Kind::Accept);
}

std::optional<Reason> Core::on_data(std::span<const std::uint8_t> body) {
    if (!offer) return Reason::Protocol;
    received += body.size();
    // received starts at the held bytes and is checked before the write, so nothing beyond the
    // offered size reaches the file. With 3,000,000 offered and 2,999,000 received, a body of
    // 2,000 is refused.
    if (received > offer->bytes) return Reason::Protocol;
    if (!file) return Reason::Failed;
    if (!body.empty() && !file->append(body)) return Reason::Failed;

    const auto now = Clock::now();
    last_activity = now;
    // Assigned directly instead of through set(), which would emit for each frame. state() is thus
    // current after every DATA, while the emitter hears at most every 250 ms, and once more when
    // the last byte is in.
    state = TransferState{progress()};
    if (now - last_progress >= kProgressEvery || received == offer->bytes) {
        if (emitter) emitter(state);
        last_progress = now;
    }
    if (version >= 2) {
        since_ack += body.size();
        // The count restarts from zero at the frame that crosses the limit, so marks fall on frame
        // ends. From a fresh start with bodies of 65,000 bytes, 16 make 1,040,000 and the 17th
        // sets the mark at 1,105,000.
        if (since_ack >= kAckEvery) {
            since_ack = 0;
            // An acknowledgement promises the bytes are held, power cut included: it is sent
            // once the writer has flushed them (on_flushed).
            file->flush_at(received);
        }
    }
    return std::nullopt;
}

std::optional<Reason> Core::send_acks(const std::vector<std::uint64_t>& marks) {
    for (std::uint64_t at : marks) {
        if (auto failed = send_json(Kind::Ack, ack_body(at))) return failed;
    }
    return std::nullopt;
}

std::optional<Reason> Core::on_flushed() {
    if (!file) return std::nullopt;
    // The ACKs go out before the failure is looked at, so bytes flushed ahead of a write error are
    // still acknowledged to the phone.
    if (auto failed = send_acks(file->take_flushed())) return failed;
    if (file->failed()) return Reason::Failed;
    return std::nullopt;
}

std::optional<Reason> Core::on_end(std::span<const std::uint8_t> body) {
    if (!offer) return Reason::Protocol;
    auto total = parse_end(body);
    if (!total) return Reason::Protocol;
    // The outer optional is empty for a body that does not parse, the inner one when it parsed but
    // yields no total. The phone's total, the offered size and the received count must all agree,
    // and the key must have come.
    if (!*total || **total != offer->bytes || received != offer->bytes || !key || !file) return Reason::Failed;
    auto done = file->finish(true);
    // The remaining marks are taken before the writer is released, since they are lost with it.
    const auto owed = file->take_flushed();
    file.reset();
    if (!done || !done->close()) return Reason::Failed;
    // The phone hears of every mebibyte it was owed, as when each left with its DATA; the file is
    // whole and on the disk whether or not they still reach it.
    (void)send_acks(owed);
    stage = Stage::ReceivedFile;
    deadline.reset();
    set(TransferState{Received{}});
    return std::nullopt;
}

// Drops the current peer and goes back to Listening. Restoring code_deadline keeps strangers from
// stretching the code's life: if it ends at 180 s and a peer arrives at 175 s, the handshake may
// run to 185 s, but the next check in Listening then ends the session as Expired.
void Core::let_go_peer() {
    if (stage != Stage::Handshake || ended()) return;
    handshake.reset();
    shutdown_stream.shutdown_both();
    shutdown_stream.close();
    stage = Stage::Listening;
    deadline = code_deadline;
    // The 20th failed peer ends the session, even if the code has time left.
    if (++failed_peers >= kMaxFailedPeers) fail(Reason::Attempts, false);
}

void Core::on_closed() {
    if (stage == Stage::Handshake) {
        let_go_peer();
    } else if (stage == Stage::ReceivedFile) {
        // The file is complete, so the phone leaving is no failure: the session stays open for the
        // user's decision, and finish() will send no notice.
        peer_closed = true;
    } else {
        fail(Reason::Closed, false);
    }
}

void Core::check_timer(Clock::time_point now) {
    if (ended()) return;
    switch (stage) {
        case Stage::Listening:
            if (deadline && now >= *deadline) fail(Reason::Expired, false);
            break;
        case Stage::Handshake:
            if (deadline && now >= *deadline) let_go_peer();
            break;
        case Stage::Confirming:
        case Stage::ConfirmedHere:
            if (!(confirmed_here && peer_confirmed) && deadline && now >= *deadline) fail(Reason::Cancelled, true);
            break;
        case Stage::AwaitingKey:
        case Stage::Receiving:
            // last_activity is renewed by OFFER, KEY and DATA. The loop gets here about every 200
            // ms on a silent connection, so the timeout can fire that much late.
            if (now - last_activity >= timeouts.idle_timeout) fail(Reason::Closed, false);
            break;
        case Stage::ReceivedFile: break;
    }
}

void Core::handle_frame(std::span<const std::uint8_t> frame) {
    if (ended()) return;
    auto reason = stage == Stage::Handshake ? handshake_step(frame) : dispatch(frame);
    // A peer that fails the handshake costs only its own connection, while other reasons end the
    // session.
    if (reason == Reason::Handshake && stage == Stage::Handshake) {
        let_go_peer();
    } else if (reason) {
        fail(*reason, *reason != Reason::Handshake && *reason != Reason::Version);
    }
}

std::optional<Reason> Core::handshake_step(std::span<const std::uint8_t> frame) {
    if (!handshake) return Reason::Protocol;
    // Moved out so that each handshake state reads one message at most; a second frame would find
    // none.
    noise::HandshakeState responder = std::move(*handshake);
    handshake.reset();
    auto payload = responder.read_message(frame);
    // Returns while the listener and fresh_responder are still in place, so the next connection
    // can try.
    if (!payload) return Reason::Handshake;
    // Only the phone that read the code can write this message: it stays, and no other gets in.
    listener.close();
    fresh_responder.reset();
    const int chosen = choose_version(*payload);
    // A choice of 0 means no usable version: the reply then names 2, and the session ends once it
    // is written.
    const std::uint8_t reply_payload[2] = {static_cast<std::uint8_t>(chosen == 0 ? 2 : chosen), kReceiverComputer};
    auto reply = responder.write_message(reply_payload);
    if (!reply) return Reason::Handshake;
    if (!shutdown_stream) return Reason::Closed;
    Socket connection = std::move(shutdown_stream);
    if (auto failed = write_frame(connection, *reply)) return failed;
    // The reply already told the phone which version the desktop wants.
    if (chosen == 0) return Reason::Version;
    version = chosen;
    // Both ends of one Noise handshake hold the same hash, so the two numbers agree only if no one
    // sits between them.
    number = noise::matching_number(responder.handshake_hash());
    auto session = responder.into_transport();
    if (!session) return Reason::Handshake;
    transport.emplace(Connection{std::move(*session), std::move(connection)});
    stage = Stage::Confirming;
    deadline = Clock::now() + timeouts.confirm_timeout;
    set(TransferState{Confirm{number, false}});
    return std::nullopt;
}

std::optional<Reason> Core::dispatch(std::span<const std::uint8_t> frame) {
    if (!transport) return Reason::Closed;
    // Something must remain besides the tag, so that message[0], the kind byte, exists.
    if (frame.size() <= noise::kTagSize) return Reason::Protocol;
    const std::size_t size = frame.size() - noise::kTagSize;
    // A view into the reused plaintext_ buffer, wiped at the end of this function because a KEY or
    // DATA body passes through it. Nothing that outlives the call may keep a span into it.
    std::span<std::uint8_t> message(plaintext_.data(), size);
    if (!transport->transport.decrypt(frame, message)) return Reason::Protocol;
    const auto kind = static_cast<Kind>(message[0]);
    const auto body = std::span<const std::uint8_t>(message).subspan(1);
    std::optional<Reason> reason;

    if (stage == Stage::ReceivedFile) {
        // Other kinds are ignored once the file is here; even a Cancel from the phone leaves the
        // file for the user to decide on.
        if (kind == Kind::Cancel || kind == Kind::Failed) peer_closed = true;
    } else {
        switch (kind) {
            case Kind::Confirm:
                peer_confirmed = true;
                // Either side may confirm first, and whichever comes second publishes Preparing:
                // here if it is the phone, in confirm() if it is the local user.
                if (stage == Stage::ConfirmedHere) set(TransferState{Preparing{}});
                break;
            case Kind::Cancel: fail(Reason::Cancelled, false); break;
            case Kind::Failed: fail(Reason::Failed, false); break;
            case Kind::Offer:
                // An OFFER before the local user confirmed breaks the protocol.
                reason = stage == Stage::ConfirmedHere && confirmed_here && peer_confirmed ? on_offer(body)
                                                                                           : Reason::Protocol;
                break;
            case Kind::Key:
                // The stage moves on with the key, so a second KEY, or DATA sent before the key,
                // is a protocol error.
                if (stage == Stage::AwaitingKey && valid_key(body)) {
                    key.emplace(std::string(body.begin(), body.end()));
                    stage = Stage::Receiving;
                    last_activity = Clock::now();
                } else {
                    reason = Reason::Protocol;
                }
                break;
            case Kind::Data: reason = stage == Stage::Receiving ? on_data(body) : Reason::Protocol; break;
            case Kind::End: reason = stage == Stage::Receiving ? on_end(body) : Reason::Protocol; break;
            default: reason = Reason::Protocol; break;
        }
    }
    sodium_memzero(message.data(), message.size());
    return reason;
}

void Core::confirm() {
    if (stage != Stage::Confirming || confirmed_here || ended()) return;
    confirmed_here = true;
    stage = Stage::ConfirmedHere;
    if (auto reason = send(Kind::Confirm)) {
        // The write has just failed, so no notice is attempted.
        fail(*reason, false);
        return;
    }
    set(peer_confirmed ? TransferState{Preparing{}} : TransferState{Confirm{number, true}});
}

namespace {

// The next connection, polled while the code is valid; none once the session has ended.
Socket accept_next(Core& core) {
    // The mutex is released before each sleep so that user calls can get in; a cancel is noticed
    // at the next poll, about 100 ms later. An accept with no connection waiting gives an empty
    // value, not an error.
    for (;;) {
        {
            std::lock_guard lock(core.mutex);
            core.check_timer(Clock::now());
            if (core.ended()) return Socket();
            auto accepted = core.listener.accept();
            if (!accepted) {
                core.fail(Reason::Closed, false);
                return Socket();
            }
            if (*accepted) return std::move(**accepted);
        }
        std::this_thread::sleep_for(kAcceptPoll);
    }
}

}  // namespace

void run_session(std::shared_ptr<Core> core, Socket listener) {
    {
        std::lock_guard lock(core->mutex);
        core->listener = std::move(listener);
        if (!core->listener.set_nonblocking(true)) {
            core->fail(Reason::Closed, false);
            return;
        }
    }
    for (;;) {
        Socket connection = accept_next(*core);
        if (!connection) return;
        auto blocking = connection.set_nonblocking(false);
        (void)connection.set_nodelay();
        (void)connection.set_read_timeout(kReadTimeout);
        (void)connection.set_write_timeout(kWriteTimeout);
        (void)connection.set_keepalive(core->timeouts.keepalive);
        // The duplicate lets another thread shut the connection down while this one is blocked
        // reading it. Until it is made, second holds an error, so a failed step above ends the
        // session below.
        std::expected<Socket, int> second = std::unexpected(blocking ? 0 : blocking.error());
        if (blocking) second = connection.duplicate();
        {
            std::lock_guard lock(core->mutex);
            if (!second) core->fail(Reason::Closed, false);
            // The setup above ran without the mutex, so the user may have ended the session in the
            // meantime.
            if (core->ended()) {
                connection.shutdown_both();
                return;
            }
            core->stage = Stage::Handshake;
            core->deadline = Clock::now() + core->timeouts.handshake_timeout;
            core->shutdown_stream = std::move(*second);
            // A copy: fresh_responder stays untouched for the next peer if this one fails.
            core->handshake = core->fresh_responder;
        }

        // New for each connection, so half a frame from a dropped peer cannot run into the next
        // one's bytes.
        FrameReader reader;
        std::vector<std::uint8_t> buffer(65'536);
        for (;;) {
            {
                std::lock_guard lock(core->mutex);
                core->check_timer(Clock::now());
                if (!core->ended()) {
                    if (auto reason = core->on_flushed()) core->fail(*reason, true);
                }
                if (core->ended() || core->stage == Stage::Listening) break;
            }
            // The writer's flushes wake the thread as well, so that an ACK the phone waits for
            // leaves as soon as its bytes are on the disk.
            if (!readable(connection, core->wake.get())) continue;
            // Read without the mutex, so a slow phone does not hold up the user's calls; the
            // session may therefore have ended by the time the lock is taken, which is checked
            // again below.
            auto read = connection.read(buffer);
            if (read.status == Socket::Read::Status::Retry) continue;
            std::lock_guard lock(core->mutex);
            if (read.status != Socket::Read::Status::Data) {
                core->on_closed();
                break;
            }
            if (core->ended()) break;
            reader.append(std::span(buffer).first(read.size));
            // One read can bring several frames, and any of them may end the session or drop the
            // peer, so both are checked before each frame.
            while (!core->ended() && core->stage != Stage::Listening) {
                auto frame = reader.next();
                if (!frame) break;
                core->handle_frame(*frame);
            }
            if (core->ended() || core->stage == Stage::Listening) break;
        }
        bool noticed = false;
        {
            std::lock_guard lock(core->mutex);
            // The final state may have been set by a user call, so the flag is copied under the
            // mutex and the lingering close runs without it.
            noticed = core->ended() && core->noticed;
        }
        if (noticed) {
            connection.end_after_last_message(core->timeouts.linger);
        } else {
            connection.shutdown_both();
        }
        std::lock_guard lock(core->mutex);
        // Only a dropped peer leads back to accepting. With a received file the thread ends here
        // while the session stays open, and the user's call completes it on its own thread.
        if (core->ended() || core->stage != Stage::Listening) return;
    }
}

}  // namespace transfer
