#include "transfer/link.h"

#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace transfer {
namespace {

std::string standard_base64(std::span<const std::uint8_t> bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The number of the last peer let in by any link.
std::atomic<std::uint64_t> last_peer{0};

}  // namespace

struct Link::Window {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t in_flight = 0;  // handed to the page, not yet taken, with each message's cost
    std::size_t outgoing = 0;   // taken from the page, not yet written
};

Link::Outgoing::~Outgoing() {
    if (!window_) return;
    std::lock_guard lock(window_->mutex);
    window_->outgoing -= bytes_.size();
}

// A message handed to the page, counted in the link's window until the page has taken it.
class Link::Taken {
public:
    Taken(std::shared_ptr<Window> window, std::size_t size) : window_(std::move(window)), size_(size) {
        std::lock_guard lock(window_->mutex);
        window_->in_flight += size_;
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() {
        std::lock_guard lock(window_->mutex);
        window_->in_flight -= size_;
        window_->changed.notify_all();
    }

private:
    std::shared_ptr<Window> window_;
    std::size_t size_;
};

nlohmann::ordered_json LinkEvent::to_json() const {
    nlohmann::ordered_json json;
    switch (type) {
        case Type::Accepted:
            json["peer"] = peer;
            json["type"] = "accepted";
            break;
        case Type::Data:
            json["bytes"] = standard_base64(bytes);
            json["type"] = "data";
            break;
        case Type::Dropped: json["type"] = "dropped"; break;
        case Type::Closed: json["type"] = "closed"; break;
    }
    return json;
}

std::expected<std::pair<std::shared_ptr<Link>, std::uint16_t>, std::string> Link::listen(
    LinkSink sink, std::size_t window, std::chrono::milliseconds linger) {
    auto listener = Socket::listen_any();
    if (!listener) return std::unexpected(error_text(listener.error()));
    auto port = listener->local_port();
    if (!port) return std::unexpected(error_text(port.error()));
    if (auto polled = listener->set_nonblocking(true); !polled) return std::unexpected(error_text(polled.error()));
    auto link = std::make_shared<Link>();
    link->listener_ = std::move(*listener);
    link->window_size_ = window;
    link->linger_ = linger;
    link->window_ = std::make_shared<Window>();
    link->wake_fd_ = store::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!link->wake_fd_) return std::unexpected(error_text(errno));
    try {
        std::thread(run, link, std::move(sink)).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
    return std::pair(std::move(link), *port);
}

std::expected<Socket, int> Link::accept_next() {
    for (;;) {
        if (closed_) return Socket();
        std::expected<std::optional<Socket>, int> accepted = std::optional<Socket>();
        {
            std::lock_guard lock(control_mutex_);
            if (!listener_) return Socket();
            accepted = listener_.accept();
        }
        if (!accepted) return std::unexpected(accepted.error());
        if (*accepted) return std::move(**accepted);
        std::this_thread::sleep_for(kLinkAcceptPoll);
    }
}

void Link::run(std::shared_ptr<Link> link, LinkSink sink) {
    for (;;) {
        auto accepted = link->accept_next();
        if (!accepted) {
            sink({LinkEvent::Type::Closed, {}});
            return;
        }
        // Closed from here while waiting: nothing to tell.
        if (!*accepted) return;
        Socket connection = std::move(*accepted);
        auto blocking = connection.set_nonblocking(false);
        auto stream = blocking ? connection.duplicate() : std::expected<Socket, int>(std::unexpected(blocking.error()));
        auto control = stream ? connection.duplicate() : std::expected<Socket, int>(std::unexpected(stream.error()));
        if (!control) {
            sink({LinkEvent::Type::Closed, {}});
            return;
        }
        (void)stream->set_nodelay();
        {
            std::lock_guard lock(link->stream_mutex_);
            link->stream_ = std::move(*stream);
        }
        std::uint64_t peer = 0;
        {
            std::lock_guard lock(link->control_mutex_);
            link->control_ = std::move(*control);
            peer = link->peer_ = ++last_peer;
            link->admitted_ = false;
            link->refused_ = false;
        }
        // A close that came while the peer was being set up still ends the connection.
        if (link->closed_) {
            connection.shutdown_both();
            return;
        }
        sink({LinkEvent::Type::Accepted, {}, peer});
        if (link->carry(connection, sink) == PeerEnd::Ended) {
            sink({LinkEvent::Type::Closed, {}});
            if (link->closed_) link->linger_out(connection);
            return;
        }
        connection.shutdown_both();
        {
            std::lock_guard lock(link->control_mutex_);
            link->control_.close();
        }
        {
            std::lock_guard lock(link->stream_mutex_);
            link->stream_.close();
        }
        sink({LinkEvent::Type::Dropped, {}});
    }
}

Link::PeerEnd Link::carry(Socket& connection, const LinkSink& sink) {
    std::vector<std::uint8_t> buffer(kLinkReadSize);
    // What the peer sent before the page answered it: one frame, whose length its first two bytes give.
    std::size_t unanswered = 0;
    std::array<std::uint8_t, 2> length{};
    for (;;) {
        {
            std::unique_lock lock(window_->mutex);
            window_->changed.wait(lock, [this] { return window_->in_flight < window_size_ || closed_ || refused_; });
        }
        if (closed_ || refused_) break;
        if (!readable(connection)) continue;
        auto read = connection.read(buffer);
        if (read.status == Socket::Read::Status::Retry) continue;
        if (read.status != Socket::Read::Status::Data) break;
        if (!admitted_) {
            for (std::size_t i = 0; unanswered + i < length.size() && i < read.size; ++i) length[unanswered + i] = buffer[i];
            unanswered += read.size;
            const std::size_t frame = 2 + ((std::size_t{length[0]} << 8) | length[1]);
            if (unanswered >= 2 && unanswered > frame && let_go()) return PeerEnd::Dropped;
        }
        std::shared_ptr<void> receipt = std::make_shared<Taken>(window_, read.size + kLinkMessageCost);
        sink({LinkEvent::Type::Data, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + read.size), 0,
              std::move(receipt)});
    }
    if (closed_) return PeerEnd::Ended;
    return let_go() ? PeerEnd::Dropped : PeerEnd::Ended;
}

bool Link::readable(const Socket& connection) {
    pollfd watched[2] = {{connection.fd(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) return errno != EINTR;
    if (watched[1].revents != 0) {
        std::uint64_t signals = 0;
        (void)!::read(wake_fd_.get(), &signals, sizeof signals);
    }
    return watched[0].revents != 0;
}

void Link::linger_out(Socket& connection) {
    connection.end_after_last_message(linger_);
    {
        std::lock_guard lock(control_mutex_);
        control_.close();
    }
    // A send still writing has failed since the sending side was shut.
    std::lock_guard lock(stream_mutex_);
    stream_.close();
}

bool Link::let_go() {
    std::lock_guard lock(control_mutex_);
    if (admitted_) return false;
    refused_ = true;
    return true;
}

void Link::wake() {
    {
        std::lock_guard lock(window_->mutex);
        window_->changed.notify_all();
    }
    const std::uint64_t signal = 1;
    (void)!::write(wake_fd_.get(), &signal, sizeof signal);
}

std::expected<Link::Outgoing, std::string> Link::take(std::vector<std::uint8_t> bytes) {
    if (closed_) return std::unexpected(std::string(kNoConnection));
    // A peer that stops reading holds up the page, not the program's memory: past the window a
    // send is refused rather than kept waiting with its bytes.
    std::lock_guard lock(window_->mutex);
    if (bytes.size() > window_size_ - window_->outgoing) return std::unexpected(error_text(ENOBUFS));
    window_->outgoing += bytes.size();
    return Outgoing(window_, std::move(bytes));
}

std::expected<void, std::string> Link::send(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> peer) {
    auto outgoing = take(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (!outgoing) return std::unexpected(outgoing.error());
    return send(*outgoing, peer);
}

std::expected<void, std::string> Link::send(const Outgoing& outgoing, std::optional<std::uint64_t> peer) {
    std::lock_guard lock(stream_mutex_);
    if (closed_ || !stream_) return std::unexpected(std::string(kNoConnection));
    {
        std::lock_guard control(control_mutex_);
        if (refused_ || (peer && *peer != peer_)) return std::unexpected(std::string(kNoConnection));
        if (!admitted_) {
            // This peer's handshake is answered: it stays, and no other gets in.
            admitted_ = true;
            listener_.close();
        }
    }
    if (auto written = stream_.write_all(outgoing.bytes()); !written) return std::unexpected(error_text(written.error()));
    return {};
}

void Link::refuse(std::uint64_t peer) {
    {
        std::lock_guard lock(control_mutex_);
        if (peer != peer_ || admitted_ || !control_) return;
        refused_ = true;
        control_.shutdown_both();
    }
    wake();
}

bool Link::close(std::optional<std::uint64_t> peer) {
    {
        std::lock_guard lock(control_mutex_);
        // Decided under the lock that sets the next peer, which looks at closed_ only after it:
        // that peer is either the one named here, or never let in past this close.
        if (peer && *peer != peer_) return false;
        closed_ = true;
        // The peer may still be sending: a reset under it could throw away the page's last message
        // before the peer reads it (linger_out).
        control_.shutdown_write();
        listener_.close();
    }
    wake();
    return true;
}

}  // namespace transfer
