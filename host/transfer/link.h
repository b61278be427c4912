// The raw local link that the page's direct sync runs over: a listener on every IPv4 interface
// that takes one peer and then carries bytes both ways, unchanged. The host never reads them.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framework/guarded.h"
#include "transfer/socket.h"

namespace transfer {

inline constexpr std::size_t kLinkReadSize = 65'536;
inline constexpr auto kLinkAcceptPoll = std::chrono::milliseconds(50);
inline constexpr std::string_view kNoConnection = "No connection";

struct LinkEvent {
    enum class Type { Accepted, Data, Closed } type;
    std::vector<std::uint8_t> bytes;  // Data only

    // {"type"} or, for data, {"bytes": standard base64, "type": "data"}.
    nlohmann::ordered_json to_json() const;
};

// Where the link's thread sends its events, in order; it must only hand them on.
using LinkSink = std::function<void(LinkEvent)>;

class Link {
public:
    // Binds the listener and starts the link's thread; the link and the listener's port.
    static std::expected<std::pair<std::shared_ptr<Link>, std::uint16_t>, std::string> listen(LinkSink sink);

    // Writes all bytes to the peer; "No connection" before a peer or after a close from here,
    // else the system's text of a write error.
    std::expected<void, std::string> send(std::span<const std::uint8_t> bytes);
    // Marks the link closed and ends the connection; never waits for a send in progress.
    void close();

private:
    static void run(std::shared_ptr<Link> link, Socket listener, LinkSink sink);

    std::atomic<bool> closed_{false};
    std::mutex stream_mutex_;  // held by a send for its whole write
    Socket stream_;
    // A handle of its own for shutting the connection down, so a close never waits for a write
    // blocked on a peer that stopped reading.
    std::mutex control_mutex_;
    Socket control_;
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
