// The receive session's protocol core and its thread: the accepted phone connection, the Noise
// handshake with the version choice, the messages of the transfer in their stages, the timers,
// the staging of the incoming file and what the phone is told when something fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/secret.h"
#include "store/file_ops.h"
#include "transfer/incoming_writer.h"
#include "transfer/messages.h"
#include "transfer/noise.h"
#include "transfer/socket.h"
#include "transfer/staging.h"
#include "transfer/state.h"

namespace transfer {

// Where the core is in the protocol; it only moves forward.
enum class Stage { Listening, Handshake, Confirming, ConfirmedHere, AwaitingKey, Receiving, ReceivedFile };

struct TransferTimeouts {
    std::chrono::milliseconds code_lifetime{180'000};
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds confirm_timeout{180'000};
    std::chrono::milliseconds idle_timeout{30'000};
    // Once both sides confirmed no timer runs until the OFFER; keepalive ends a vanished phone.
    Keepalive keepalive{};
    // After the notice that ends a session: how long the phone may go on sending, its bytes read
    // and dropped, before the connection is closed under it.
    std::chrono::milliseconds linger{2'000};
};

enum class FinishOutcome { Saved, Cancelled, Failed };

using Clock = std::chrono::steady_clock;

// Bytes between two acknowledgements (version 2).
inline constexpr std::uint64_t kAckEvery = 1'048'576;
inline constexpr auto kProgressEvery = std::chrono::milliseconds(250);
inline constexpr auto kReadTimeout = std::chrono::milliseconds(200);
inline constexpr auto kWriteTimeout = std::chrono::milliseconds(10'000);
inline constexpr auto kAcceptPoll = std::chrono::milliseconds(100);
// Connections that may fail the handshake before the code is given up: a stranger on the network
// can waste a code, never hold it for ever.
inline constexpr int kMaxFailedPeers = 20;
// Decrypted bytes that may wait for the disk: the next flush interval is decrypted while the last
// one is flushed.
inline constexpr std::size_t kWriteAhead = 2 * kAckEvery;

// One session's shared state. Every member function runs with `mutex` held by its caller; a
// function that can fail returns the reason and leaves failing the session to the caller.
class Core {
public:
    Core(Staging staging, noise::HandshakeState handshake, TransferTimeouts timeouts, TransferState waiting,
         Emitter emitter);

    std::mutex mutex;

    bool ended() const { return state.is_final(); }

    std::optional<Reason> write_frame(Socket& connection, std::span<const std::uint8_t> bytes);
    std::optional<Reason> send(Kind kind, std::span<const std::uint8_t> body = {});
    std::optional<Reason> send_json(Kind kind, const std::string& json);
    void set(TransferState next);
    void fail(Reason reason, bool notify);
    void close();
    void finish(FinishOutcome outcome);
    std::optional<Reason> on_offer(std::span<const std::uint8_t> body);
    std::optional<Reason> on_data(std::span<const std::uint8_t> body);
    std::optional<Reason> on_end(std::span<const std::uint8_t> body);
    void on_closed();
    // The connection ended, failed or stayed silent before its handshake did: it was not the
    // phone, or not in time. The listener takes the next one while the code is valid.
    void let_go_peer();
    // The ACKs for the bytes the writer has flushed since, or why the file cannot be written.
    std::optional<Reason> on_flushed();

    // The thread's steps: the timer of the current stage, and one complete frame.
    void check_timer(Clock::time_point now);
    void handle_frame(std::span<const std::uint8_t> frame);
    // The local user's confirmation of the matching number.
    void confirm();

    struct Connection {
        noise::Transport transport;
        Socket socket;
    };

    Staging staging;
    // The listener, polled under the mutex; closed once a phone's handshake message is read.
    Socket listener;
    // The responder as made at start, copied for each connection until one completes the handshake.
    std::optional<noise::HandshakeState> fresh_responder;
    std::optional<noise::HandshakeState> handshake;
    std::optional<Connection> transport;
    Socket shutdown_stream;
    std::optional<Offer> offer;
    std::optional<framework::SecretString> key;
    // Signalled by the file's writer; declared before it, as the writer uses it until it stops.
    store::UniqueFd wake;
    std::unique_ptr<IncomingWriter> file;
    std::uint64_t received = 0;
    std::uint64_t since_ack = 0;
    TransferTimeouts timeouts;
    std::optional<Clock::time_point> deadline;
    Clock::time_point code_deadline;
    int failed_peers = 0;
    Clock::time_point last_activity;
    Clock::time_point last_progress;
    TransferState state;
    Emitter emitter;
    Stage stage = Stage::Listening;
    int version = 1;
    std::string number;  // the matching number, once the handshake is done
    bool confirmed_here = false;
    bool peer_confirmed = false;
    bool staging_opened = false;
    bool resumed = false;
    bool restarted = false;
    bool peer_closed = false;
    // The notice that ended the session went out: the connection ends once the phone has read it.
    bool noticed = false;

private:
    std::optional<Reason> handshake_step(std::span<const std::uint8_t> frame);
    std::optional<Reason> dispatch(std::span<const std::uint8_t> frame);
    Transferring progress() const;
    void drop_key();
    std::optional<Reason> send_acks(const std::vector<std::uint64_t>& marks);

    std::vector<std::uint8_t> plaintext_;
    std::vector<std::uint8_t> outgoing_;
};

// The session thread: accepts connections one at a time until one completes the handshake, then
// reads and handles that phone's frames until the session ends or the connection does.
void run_session(std::shared_ptr<Core> core, Socket listener);

}  // namespace transfer
