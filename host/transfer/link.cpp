#include "transfer/link.h"

#include <sodium.h>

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

}  // namespace

nlohmann::ordered_json LinkEvent::to_json() const {
    nlohmann::ordered_json json;
    switch (type) {
        case Type::Accepted: json["type"] = "accepted"; break;
        case Type::Data:
            json["bytes"] = standard_base64(bytes);
            json["type"] = "data";
            break;
        case Type::Closed: json["type"] = "closed"; break;
    }
    return json;
}

std::expected<std::pair<std::shared_ptr<Link>, std::uint16_t>, std::string> Link::listen(LinkSink sink) {
    auto listener = Socket::listen_any();
    if (!listener) return std::unexpected(error_text(listener.error()));
    auto port = listener->local_port();
    if (!port) return std::unexpected(error_text(port.error()));
    if (auto polled = listener->set_nonblocking(true); !polled) return std::unexpected(error_text(polled.error()));
    auto link = std::make_shared<Link>();
    try {
        std::thread(run, link, std::move(*listener), std::move(sink)).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
    return std::pair(std::move(link), *port);
}

void Link::run(std::shared_ptr<Link> link, Socket listener, LinkSink sink) {
    Socket connection;
    while (!connection) {
        if (link->closed_) return;
        auto accepted = listener.accept();
        if (!accepted) {
            sink({LinkEvent::Type::Closed, {}});
            return;
        }
        if (*accepted) {
            connection = std::move(**accepted);
        } else {
            std::this_thread::sleep_for(kLinkAcceptPoll);
        }
    }
    // One peer only.
    listener.close();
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
    {
        std::lock_guard lock(link->control_mutex_);
        link->control_ = std::move(*control);
    }
    // A close that came while the peer was being set up still ends the connection.
    if (link->closed_) {
        connection.shutdown_both();
        return;
    }
    sink({LinkEvent::Type::Accepted, {}});
    std::vector<std::uint8_t> buffer(kLinkReadSize);
    for (;;) {
        auto read = connection.read(buffer);
        if (read.status == Socket::Read::Status::Retry) continue;
        if (read.status != Socket::Read::Status::Data) break;
        sink({LinkEvent::Type::Data, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + read.size)});
    }
    sink({LinkEvent::Type::Closed, {}});
}

std::expected<void, std::string> Link::send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(stream_mutex_);
    if (closed_ || !stream_) return std::unexpected(std::string(kNoConnection));
    if (auto written = stream_.write_all(bytes); !written) return std::unexpected(error_text(written.error()));
    return {};
}

void Link::close() {
    closed_ = true;
    std::lock_guard lock(control_mutex_);
    control_.shutdown_both();
}

}  // namespace transfer
