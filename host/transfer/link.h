// The raw local link that the page's direct sync runs over: a listener on every IPv4 interface
// that lets peers in one at a time and then carries bytes both ways, unchanged. The page runs the
// handshake over it; the first peer whose handshake the page answers stays, and the listener
// closes. Before that a peer may send one frame (its handshake message) and no more, and the
// page may let it go and wait for the next. The host reads no further into the bytes, and stops
// reading while what it holds for the page to take, each message counted with what it costs, passes
// a window; the other way, it holds at most a window of the page's bytes not yet written to the peer.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framework/guarded.h"
#include "store/file_ops.h"
#include "transfer/socket.h"

namespace transfer {

inline constexpr std::size_t kLinkReadSize = 65'536;
// Link bytes handed to the page and not yet taken by it, with their messages' cost, past which the
// link stops reading and TCP slows the peer down; and the page's bytes the link holds and has not
// yet written, past which a send is refused.
inline constexpr std::size_t kLinkWindow = 8 * 1024 * 1024;
// What a data message costs the program beyond its payload while it waits for the page, counted in
// the window with its bytes, or a peer writing a byte at a time has millions wait. Measured with the
// page's process stopped: about 5 KiB for a message that goes in a call of its own (a read every
// 10 ms or more), most of it the web view's copy of the call; 400 bytes when many share a call.
inline constexpr std::size_t kLinkMessageCost = 6 * 1024;
inline constexpr auto kLinkAcceptPoll = std::chrono::milliseconds(50);
// After a close from here, how long the peer may go on sending, its bytes read and dropped, before
// the connection is closed under it: the page's last message (a FAIL) reaches the peer first.
inline constexpr auto kLinkLinger = std::chrono::milliseconds(2'000);
inline constexpr std::string_view kNoConnection = "No connection";

struct LinkEvent {
    enum class Type { Accepted, Data, Dropped, Closed } type;
    std::vector<std::uint8_t> bytes;  // Data only
    // Accepted only: the number the page names the peer by. Numbers run on across links, so that
    // what a page sends or closes for a peer of a link since replaced never reaches the next link's.
    std::uint64_t peer = 0;
    // Data only: held until the page has taken the bytes; letting it go gives them back to the
    // link's window.
    std::shared_ptr<void> receipt;

    // {"peer", "type"} for accepted, {"bytes": standard base64, "type": "data"}, else {"type"}.
    nlohmann::ordered_json to_json() const;
};

// Where the link's thread sends its events, in order; it must only hand them on.
using LinkSink = std::function<void(LinkEvent)>;

class Link {
    struct Window;

public:
    // Bytes given to the link to send, counted in its window from when they are taken until they
    // are written or given up.
    class Outgoing {
    public:
        Outgoing(Outgoing&&) noexcept = default;
        Outgoing& operator=(Outgoing&&) = delete;
        ~Outgoing();
        std::span<const std::uint8_t> bytes() const { return bytes_; }

    private:
        friend class Link;
        Outgoing(std::shared_ptr<Window> window, std::vector<std::uint8_t> bytes)
            : window_(std::move(window)), bytes_(std::move(bytes)) {}
        std::shared_ptr<Window> window_;
        std::vector<std::uint8_t> bytes_;
    };

    // Binds the listener and starts the link's thread; the link and the listener's port. The
    // window bounds both ways: what the page has yet to take (bytes and each message's cost), and
    // bytes still to be written.
    static std::expected<std::pair<std::shared_ptr<Link>, std::uint16_t>, std::string> listen(
        LinkSink sink, std::size_t window = kLinkWindow, std::chrono::milliseconds linger = kLinkLinger);

    // Takes bytes to send, before any wait for the connection: "No connection" after a close from
    // here, and the system's text for a full buffer (never a wait) when they would take the bytes
    // held and not yet written past the window.
    std::expected<Outgoing, std::string> take(std::vector<std::uint8_t> bytes);
    // Writes all the bytes to the peer; "No connection" before a peer, after it was let go or
    // after a close from here, else the system's text of a write error. A write the peer does not
    // take waits for it, off the caller's loop, until a close ends it. The first send answers the
    // peer's handshake: the peer stays, and no other is let in.
    // A peer number, when given, must be the current peer's.
    std::expected<void, std::string> send(const Outgoing& outgoing, std::optional<std::uint64_t> peer = std::nullopt);
    // take and send in one.
    std::expected<void, std::string> send(std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint64_t> peer = std::nullopt);
    // Lets the peer go when it is still this one and the page has sent it nothing: its handshake
    // failed. The link then waits for the next peer.
    void refuse(std::uint64_t peer);
    // Marks the link closed and ends the connection: the peer reads what the page sent, then the
    // end, while the link's thread reads and drops what it still sends for a while. Never waits for
    // a send in progress. With a peer number, it does so only while the peer let in last is that
    // one (a link that has let in another since stays open), and says whether it did.
    bool close(std::optional<std::uint64_t> peer = std::nullopt);

private:
    class Taken;
    enum class PeerEnd { Dropped, Ended };

    static void run(std::shared_ptr<Link> link, LinkSink sink);
    std::expected<Socket, int> accept_next();
    PeerEnd carry(Socket& connection, const LinkSink& sink);
    // Waits until the connection has something to read, or the link was woken (false).
    bool readable(const Socket& connection);
    // The connection's end after a close from here: read out for the linger, then every handle closed.
    void linger_out(Socket& connection);
    // Whether the peer is let go rather than kept: only before the page answered it.
    bool let_go();
    void wake();

    std::atomic<bool> closed_{false};
    std::mutex stream_mutex_;  // held by a send for its whole write
    Socket stream_;
    // Guards what follows. A handle of its own for shutting the connection down, so a close never
    // waits for a write blocked on a peer that stopped reading.
    std::mutex control_mutex_;
    Socket control_;
    Socket listener_;
    std::uint64_t peer_ = 0;
    std::atomic<bool> admitted_{false};
    std::atomic<bool> refused_{false};
    std::size_t window_size_ = kLinkWindow;
    std::chrono::milliseconds linger_ = kLinkLinger;
    std::shared_ptr<Window> window_;
    // Signalled by a close or a refusal, so that a read waiting for the peer looks again.
    store::UniqueFd wake_fd_;
};

struct LinkHolder : framework::Guarded<std::shared_ptr<Link>> {
    // Removes and gives the open link; nothing when there is none or the lock is poisoned.
    std::shared_ptr<Link> take() {
        auto held = lock();
        if (held.poisoned()) return nullptr;
        return std::exchange(*held, nullptr);
    }
};

}  // namespace transfer
