/*
 * Wraps the system's IPv4 TCP calls in a type that owns one descriptor, with -1 standing for none.
 * A listener comes from listen_any, tells its port through local_port and hands out connections
 * through accept; connect makes the outgoing kind. Both kinds then carry data through read and
 * write_all, whose waits are bounded by the timeouts set beforehand. Handles made by duplicate
 * share one connection, so a shutdown or a mode change through one is felt by the others, while
 * each closes its own descriptor.
 */
#include "transfer/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace transfer {
namespace {

std::expected<void, int> option(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(errno);
    return {};
}

// Splits the milliseconds into the whole seconds and leftover microseconds the kernel expects:
// 1500 ms becomes tv_sec 1 and tv_usec 500,000. A timeout of zero means waiting without limit, not
// returning at once.
std::expected<void, int> timeout_option(int fd, int name, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) != 0) return std::unexpected(errno);
    return {};
}

sockaddr_in ipv4_address(const Ipv4& address, std::uint16_t port) {
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(port);
    // The four bytes are already in network order, first part first, so they are copied as they
    // stand; only the port needs htons.
    std::memcpy(&socket_address.sin_addr.s_addr, address.data(), 4);
    return socket_address;
}

}  // namespace

std::string to_string(const Ipv4& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

std::string error_text(int error) {
    char buffer[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must be closed before it is overwritten, or it would leak.
        // The check above keeps a self-move from closing the very descriptor it should keep.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::close() {
    // The field is set to -1 before the system call runs, so a second close, or the destructor
    // after it, does nothing and cannot hit a number that has since been reused.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<Socket, int> Socket::listen_any() {
    // From here on the Socket owns the descriptor, so each early return below closes it. The errno
    // value is copied into the result before that happens.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(errno);
    // Port 0 asks the kernel to pick a free port; local_port reads the choice back.
    sockaddr_in any = ipv4_address({0, 0, 0, 0}, 0);
    if (bind(socket.fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::unexpected(errno);
    if (listen(socket.fd_, 4) != 0) return std::unexpected(errno);
    return socket;
}

std::expected<Socket, int> Socket::connect(const Ipv4& address, std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking from the start, so that the system call returns at once with EINPROGRESS and
    // poll can bound the wait by timeout.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return std::unexpected(errno);
    sockaddr_in target = ipv4_address(address, port);
    if (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        pollfd waiting{socket.fd_, POLLOUT, 0};
        int ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
        if (ready == 0) return std::unexpected(ETIMEDOUT);
        if (ready < 0) return std::unexpected(errno);
        // The socket turns writable when the attempt fails as well as when it succeeds, so poll
        // alone proves nothing. SO_ERROR holds the real outcome, for example ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(socket.fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(errno);
        if (error != 0) return std::unexpected(error);
    }
    // Back to blocking mode, where the read and write timeouts take effect; left non-blocking,
    // read would answer Retry at once whenever no data waits.
    if (auto blocking = socket.set_nonblocking(false); !blocking) return std::unexpected(blocking.error());
    return socket;
}

std::expected<std::uint16_t, int> Socket::local_port() const {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return std::unexpected(errno);
    return ntohs(bound.sin_port);
}

std::expected<void, int> Socket::set_nonblocking(bool on) {
    // The current flags are read first so that only O_NONBLOCK changes. They belong to the open
    // socket rather than the descriptor, so handles made by duplicate change mode too.
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0) return std::unexpected(errno);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd_, F_SETFL, flags) != 0) return std::unexpected(errno);
    return {};
}

// Loops only over interruptions. A listener from listen_any is blocking, so set_nonblocking(true)
// must come first for the empty result to mean that nobody waits.
std::expected<std::optional<Socket>, int> Socket::accept() {
    for (;;) {
        // On Linux the new connection does not take over the listener's non-blocking mode, so it
        // starts out blocking.
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<Socket>(Socket(fd));
        if (errno == EINTR) continue;
        // A connection that was reset before it was taken is no failure of the listener.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<Socket>();
        return std::unexpected(errno);
    }
}

std::expected<void, int> Socket::set_nodelay() { return option(fd_, IPPROTO_TCP, TCP_NODELAY, 1); }

std::expected<void, int> Socket::set_read_timeout(std::chrono::milliseconds timeout) {
    return timeout_option(fd_, SO_RCVTIMEO, timeout);
}

std::expected<void, int> Socket::set_write_timeout(std::chrono::milliseconds timeout) {
    return timeout_option(fd_, SO_SNDTIMEO, timeout);
}

// Stops at the first option the system refuses, leaving the earlier ones set. With the default
// values a silent idle peer is given up after about 10 + 4 × 5 = 30 seconds, which matches the
// 30,000 ms user timeout for unacknowledged data.
std::expected<void, int> Socket::set_keepalive(const Keepalive& keepalive) {
    if (auto on = option(fd_, SOL_SOCKET, SO_KEEPALIVE, 1); !on) return on;
    if (auto idle = option(fd_, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive.idle.count())); !idle) return idle;
    if (auto interval = option(fd_, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive.interval.count())); !interval) {
        return interval;
    }
    if (auto count = option(fd_, IPPROTO_TCP, TCP_KEEPCNT, keepalive.count); !count) return count;
    return option(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(keepalive.user_timeout.count()));
}

std::expected<Socket, int> Socket::duplicate() const {
    // The 0 is the lowest descriptor number allowed, so any free one will do. The connection stays
    // open until the last of its descriptors is closed or one of them shuts it down.
    int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    return Socket(fd);
}

void Socket::shutdown_both() {
    // The descriptor stays open and owned here; only close or the destructor gives it back. A
    // thread still using the number therefore does not find it reused.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::end_after_last_message(std::chrono::milliseconds linger) {
    if (fd_ < 0) return;
    shutdown_write();
    const auto until = std::chrono::steady_clock::now() + linger;
    std::vector<std::uint8_t> dropped(65'536);
    for (;;) {
        // Worked out anew each round, so a peer that keeps sending cannot stretch the wait beyond
        // linger. Rounding up turns a remaining 0.4 ms into 1; rounding down would give 0 and end
        // the loop early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // MSG_DONTWAIT because a socket reported as readable may still have nothing to give, and a
        // blocking call here could outlast the deadline.
        const ssize_t got = ::recv(fd_, dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Reached when the peer has ended its side (0 bytes) or on a real error; neither leaves
        // anything to drain.
        break;
    }
    ::shutdown(fd_, SHUT_RDWR);
}

Socket::Read Socket::read(std::span<std::uint8_t> buffer) {
    // An empty buffer would also give 0 and look like the end of the stream, so callers must pass
    // room for at least one byte.
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got > 0) return {Read::Status::Data, static_cast<std::size_t>(got), 0};
    if (got == 0) return {Read::Status::End, 0, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Read::Status::Retry, 0, errno};
    return {Read::Status::Error, 0, errno};
}

// A write timeout bounds each send, not the whole span, so a slow peer that keeps taking bytes can
// make the call last longer. After a failure some of the bytes may already be on their way, and
// the result does not say how many.
std::expected<void, int> Socket::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
        }
        // The kernel may take only part: if 600 of 1000 bytes went out, the next round sends the
        // remaining 400.
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

}  // namespace transfer
