// The transfer code the desktop shows while it waits for the phone: where to connect, until when,
// and the keys that authenticate this desktop; and the choice of the local addresses it offers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/socket.h"

namespace transfer {

inline constexpr std::string_view kCodePrefix = "bryndlemar-transfer:";
inline constexpr int kCodeVersion = 1;
inline constexpr std::size_t kMaxAddresses = 4;

// One address of one network interface, as the system lists them; IPv6 entries carry no ipv4.
struct InterfaceAddress {
    std::string name;
    std::optional<Ipv4> ipv4;
};

// The machine's interface addresses, or nothing when they cannot be listed. Tests pass their own.
using InterfaceLister = std::function<std::optional<std::vector<InterfaceAddress>>()>;
std::optional<std::vector<InterfaceAddress>> system_interfaces();

bool is_private(const Ipv4& address);
bool is_virtual_interface(std::string_view name);

// Up to four private IPv4 addresses in the order the phone should try them: physical before
// virtual, link-local after the rest.
std::vector<Ipv4> local_addresses(const InterfaceLister& list = system_interfaces);

struct CodeFields {
    std::span<const Ipv4> addresses;
    std::span<const std::uint8_t, 32> public_key;
    std::span<const std::uint8_t, 32> psk;
    std::uint32_t expiry = 0;  // Unix seconds
    std::uint16_t port = 0;
};

enum class EncodeError { Addresses, Port };

std::expected<std::string, EncodeError> encode(const CodeFields& fields);

// The code's expiry: now plus the lifetime, taken up to the next whole second.
std::uint32_t expiry_seconds(std::uint64_t now_ms, std::uint64_t lifetime_ms);

// What a phone reads from a code; the keys are copies the caller wipes.
struct DecodedCode {
    std::uint32_t expiry = 0;
    std::uint16_t port = 0;
    std::vector<Ipv4> addresses;
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 32> psk{};
};

// The phone's reading of a code text; nothing when it is not a well-formed version 1 code.
std::optional<DecodedCode> decode(std::string_view text);

}  // namespace transfer
