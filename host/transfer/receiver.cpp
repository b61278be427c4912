/*
 * Sets up one receive session and then serves as the local user's handle on it. start() binds a
 * port, makes the session's keys and its code, and gives a shared Core to a detached thread in
 * run_session. Handle and thread both own the Core, so neither can outlive it. The other methods
 * lock the Core's mutex, because the thread changes the same state, and turn a user action into
 * confirm(), fail() or finish() according to the stage.
 */
#include "transfer/receiver.h"

#include <pthread.h>
#include <sodium.h>

#include <system_error>
#include <thread>

#include "protocol_labels.h"
#include "transfer/code.h"

namespace transfer {

std::expected<std::shared_ptr<Receiver>, StartError> Receiver::start(const std::filesystem::path& staging_dir,
                                                                     const std::vector<Ipv4>& addresses,
                                                                     const TransferTimeouts& timeouts, Emitter emitter) {
    using Kind = StartError::Kind;
    if (addresses.empty()) return std::unexpected(StartError{Kind::NoNetwork, "no address to offer"});

    auto listener = Socket::listen_any();
    if (!listener) return std::unexpected(StartError{Kind::Failed, error_text(listener.error())});
    // The code carries the port, so the listener has to be bound before the code can be made.
    auto port = listener->local_port();
    if (!port) return std::unexpected(StartError{Kind::Failed, error_text(port.error())});

    auto keys = noise::generate_keypair();
    if (!keys) return std::unexpected(StartError{Kind::Failed, keys.error()});
    noise::SecretKey psk;
    randombytes_buf(psk.data(), noise::kKeySize);

    // The code and the waiting state use wall-clock time, while the Core counts the same lifetime
    // on the steady clock. With now at 1,000,000 and the default 180,000 ms, expires_at is
    // 1,180,000.
    const std::uint64_t now = wall_clock_ms();
    const auto lifetime = static_cast<std::uint64_t>(timeouts.code_lifetime.count());
    const std::uint64_t expires_at = now + lifetime;
    auto code = encode({.addresses = addresses,
                        .public_key = keys->public_key,
                        .psk = psk.span(),
                        .expiry = expiry_seconds(now, lifetime),
                        .port = *port});
    if (!code) return std::unexpected(StartError{Kind::NoNetwork, "the addresses do not fit a code"});

    // The phone mixes the code it read into its prologue: another code cannot finish the handshake.
    std::string prologue = std::string(labels::kTransferPrologueLabel) + *code;
    auto responder = noise::HandshakeState::responder(
        keys->private_key.span(), psk.span(),
        std::span(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()));
    // Wiped before the result is checked, so that the error return is covered too.
    keys->private_key.wipe();
    psk.wipe();
    sodium_memzero(prologue.data(), prologue.size());
    if (!responder) return std::unexpected(StartError{Kind::Failed, responder.error()});

    TransferState waiting{Waiting{*code, expires_at}};
    // Published before the thread exists, so no later state can reach the emitter first.
    if (emitter) emitter(waiting);
    auto core = std::make_shared<Core>(Staging(staging_dir), std::move(*responder), timeouts, std::move(waiting),
                                       std::move(emitter));
    try {
        std::thread session(run_session, core, std::move(*listener));
        // Thread names hold 15 characters.
        pthread_setname_np(session.native_handle(), "bryndlemar-xfer");
        session.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(StartError{Kind::Failed, error.what()});
    }
    return std::make_shared<Receiver>(std::move(core));
}

TransferState Receiver::state() const {
    std::lock_guard lock(core_->mutex);
    return core_->state;
}

void Receiver::confirm() {
    std::lock_guard lock(core_->mutex);
    core_->confirm();
}

void Receiver::cancel() {
    std::lock_guard lock(core_->mutex);
    if (core_->ended()) return;
    if (core_->stage == Stage::ReceivedFile) {
        core_->finish(FinishOutcome::Cancelled);
    } else {
        core_->fail(Reason::Cancelled, true);
    }
}

void Receiver::suspend() {
    std::lock_guard lock(core_->mutex);
    if (core_->ended()) return;
    // Closed is the one reason fail() treats as resumable, so it is used for the two stages that
    // can leave a partial file worth keeping. Earlier stages have nothing to resume and are
    // cancelled with a notice.
    switch (core_->stage) {
        case Stage::AwaitingKey:
        case Stage::Receiving: core_->fail(Reason::Closed, false); break;
        case Stage::ReceivedFile: break;
        default: core_->fail(Reason::Cancelled, true); break;
    }
}

void Receiver::finish(FinishOutcome outcome) {
    std::lock_guard lock(core_->mutex);
    if (core_->ended()) return;
    if (core_->stage == Stage::ReceivedFile) {
        core_->finish(outcome);
    } else {
        core_->fail(Reason::Cancelled, true);
    }
}

std::optional<ReceivedCopy> Receiver::take_received() {
    std::lock_guard lock(core_->mutex);
    // The key is moved out and reset below, so a second call finds none and returns nothing. The
    // path points into the staging folder, which finish() removes: the file has to be used before
    // that.
    if (core_->stage != Stage::ReceivedFile || core_->ended() || !core_->key) return std::nullopt;
    framework::SecretString key = std::move(*core_->key);
    core_->key.reset();
    if (!core_->offer) return std::nullopt;
    return ReceivedCopy{core_->staging.incoming_path(), std::move(key), core_->offer->vault_id};
}

}  // namespace transfer
