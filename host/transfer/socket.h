// TCP over IPv4 with the few controls the phone links need: polled accepts, read and write
// timeouts, a second handle for shutting a connection down from another thread, no-delay and
// keepalive. Errors are errno values; error_text gives the system's wording.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace transfer {

using Ipv4 = std::array<std::uint8_t, 4>;

std::string to_string(const Ipv4& address);
std::string error_text(int error);

// How quickly a silent peer is given up: probes after idle, every interval, count of them; and
// the longest time sent data may stay unacknowledged.
struct Keepalive {
    std::chrono::seconds idle{10};
    std::chrono::seconds interval{5};
    int count = 4;
    std::chrono::milliseconds user_timeout{30'000};
};

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();

    // A listener on every IPv4 interface, on a port the system chooses.
    static std::expected<Socket, int> listen_any();
    // A blocking connection, given up after timeout.
    static std::expected<Socket, int> connect(const Ipv4& address, std::uint16_t port, std::chrono::milliseconds timeout);

    std::expected<std::uint16_t, int> local_port() const;
    std::expected<void, int> set_nonblocking(bool on);
    // A pending connection, nothing when none waits (non-blocking listener), or the error.
    std::expected<std::optional<Socket>, int> accept();

    std::expected<void, int> set_nodelay();
    std::expected<void, int> set_read_timeout(std::chrono::milliseconds timeout);
    std::expected<void, int> set_write_timeout(std::chrono::milliseconds timeout);
    std::expected<void, int> set_keepalive(const Keepalive& keepalive);
    // Another descriptor of the same connection.
    std::expected<Socket, int> duplicate() const;
    // Ends the connection both ways; a read or write blocked on any handle of it returns.
    void shutdown_both();
    // Stops sending: the peer reads what was sent, then the end; a write blocked on any handle returns.
    void shutdown_write();
    // Ends it after a last message from here: stops sending, so the peer reads all that was sent and
    // then the end, and reads and drops what the peer still sends until it ends too or linger has
    // passed; then both ways. Ending with the peer's bytes unread resets the connection, and a reset
    // can throw away the last message before the peer reads it.
    void end_after_last_message(std::chrono::milliseconds linger);

    struct Read {
        enum class Status { Data, End, Retry, Error } status;
        std::size_t size = 0;
        int error = 0;
    };
    // Retry covers a read timeout, a would-block and an interruption.
    Read read(std::span<std::uint8_t> buffer);
    // Writes every byte or fails; a write to a reset peer never raises SIGPIPE. A write timeout
    // fails with ETIMEDOUT.
    std::expected<void, int> write_all(std::span<const std::uint8_t> bytes);

private:
    int fd_ = -1;
};

}  // namespace transfer
