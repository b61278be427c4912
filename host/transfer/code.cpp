/*
 * Builds and reads the text code that carries an expiry, a port, private IPv4 addresses, a public
 * key and a pre-shared key. local_addresses filters and ranks what an interface lister such as
 * system_interfaces reports, and its result suits the address list encode takes. encode and decode
 * share one binary layout, sized by payload_size and written as unpadded URL-safe base64 after a
 * versioned prefix. A change to the layout must be made in both.
 */
#include "transfer/code.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace transfer {
namespace {

constexpr std::string_view kVirtualWords[] = {"bridge", "vmnet",   "vbox",      "docker", "veth",      "utun",
                                              "tun",    "tap",     "virbr",     "zt",     "tailscale", "wg",
                                              "vethernet", "hyper-v", "virtual", "orb"};

constexpr std::size_t kKeySize = 32;

// Four bytes of expiry, two of port and one of address count make the 7; then come the addresses
// and two keys. Two addresses give 7 + 8 + 64 = 79 bytes.
std::size_t payload_size(std::size_t addresses) { return 7 + 4 * addresses + 2 * kKeySize; }

}  // namespace

// Gives nullopt when the system call fails, which differs from an empty list. IPv6 entries are
// listed without an address.
std::optional<std::vector<InterfaceAddress>> system_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> found;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may report an interface that has no address, with a null ifa_addr.
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            Ipv4 address;
            // s_addr is in network byte order, so a plain copy puts the first octet in address[0],
            // where is_private expects it.
            std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr, 4);
            found.push_back({entry->ifa_name, address});
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            found.push_back({entry->ifa_name, std::nullopt});
        }
    }
    freeifaddrs(list);
    return found;
}

bool is_private(const Ipv4& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

// Matches a word anywhere in the lower-cased name, so "docker0" and "wg0" both count. A match only
// lowers the rank in local_addresses; it excludes nothing.
bool is_virtual_interface(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::any_of(std::begin(kVirtualWords), std::end(kVirtualWords),
                       [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::vector<Ipv4> local_addresses(const InterfaceLister& list) {
    // An empty lister and a failed one both end in an empty result, which encode refuses.
    auto interfaces = list ? list() : std::nullopt;
    if (!interfaces) return {};
    struct Candidate {
        Ipv4 address;
        bool is_virtual;
        bool link_local;
    };
    std::vector<Candidate> kept;
    for (const auto& entry : *interfaces) {
        // IPv6 entries (::1 included), loopback and anything not private are never offered.
        if (!entry.ipv4 || (*entry.ipv4)[0] == 127 || !is_private(*entry.ipv4)) continue;
        kept.push_back({*entry.ipv4, is_virtual_interface(entry.name), (*entry.ipv4)[0] == 169});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        return std::pair(a.is_virtual, a.link_local) < std::pair(b.is_virtual, b.link_local);
    });
    std::vector<Ipv4> chosen;
    for (const auto& candidate : kept) {
        if (chosen.size() == kMaxAddresses) break;
        // Duplicates are dropped after the sort, so an address found on two interfaces keeps its
        // better place.
        if (std::find(chosen.begin(), chosen.end(), candidate.address) == chosen.end()) chosen.push_back(candidate.address);
    }
    return chosen;
}

std::expected<std::string, EncodeError> encode(const CodeFields& fields) {
    if (fields.addresses.empty() || fields.addresses.size() > kMaxAddresses) return std::unexpected(EncodeError::Addresses);
    if (!std::all_of(fields.addresses.begin(), fields.addresses.end(), is_private)) {
        return std::unexpected(EncodeError::Addresses);
    }
    if (fields.port == 0) return std::unexpected(EncodeError::Port);

    std::vector<std::uint8_t> payload;
    // Reserving the full size keeps the vector from growing; a move to a larger buffer would leave
    // earlier bytes outside the wipe below.
    payload.reserve(payload_size(fields.addresses.size()));
    // Highest byte first, as decode reads it: 0x01020304 is stored as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(fields.expiry >> shift));
    payload.push_back(static_cast<std::uint8_t>(fields.port >> 8));
    payload.push_back(static_cast<std::uint8_t>(fields.port));
    payload.push_back(static_cast<std::uint8_t>(fields.addresses.size()));
    for (const auto& address : fields.addresses) payload.insert(payload.end(), address.begin(), address.end());
    payload.insert(payload.end(), fields.public_key.begin(), fields.public_key.end());
    payload.insert(payload.end(), fields.psk.begin(), fields.psk.end());

    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string text(sodium_base64_encoded_len(payload.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), payload.data(), payload.size(), variant);
    // The encoded length includes a terminating zero, which is cut off here: 79 bytes need 107
    // characters of room and leave 106.
    text.resize(std::strlen(text.c_str()));
    // The payload holds the pre-shared key.
    sodium_memzero(payload.data(), payload.size());

    std::string code = std::string(kCodePrefix) + std::to_string(kCodeVersion) + ":" + text;
    sodium_memzero(text.data(), text.size());
    // The returned text still contains the pre-shared key, so wiping it is up to the caller.
    return code;
}

std::uint32_t expiry_seconds(std::uint64_t now_ms, std::uint64_t lifetime_ms) {
    // Rounds up to whole seconds so the code never expires early: 2500 ms gives 3, and exactly
    // 2000 ms gives 2.
    return static_cast<std::uint32_t>((now_ms + lifetime_ms + 999) / 1000);
}

std::optional<DecodedCode> decode(std::string_view text) {
    const std::string head = std::string(kCodePrefix) + std::to_string(kCodeVersion) + ":";
    if (!text.starts_with(head)) return std::nullopt;
    text.remove_prefix(head.size());
    if (text.empty()) return std::nullopt;
    // Base64 decodes to fewer bytes than it has characters, so the text's length is always room
    // enough.
    std::vector<std::uint8_t> payload(text.size());
    std::size_t size = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at a foreign character without failing, so end must be
    // compared with the text's end. At least 7 bytes must be there before the count is read.
    if (sodium_base642bin(payload.data(), payload.size(), text.data(), text.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size() || size < 7) {
        return std::nullopt;
    }
    const std::size_t count = payload[6];
    // The size must match the count exactly, so the copies below stay inside the decoded bytes and
    // nothing may trail the keys.
    if (count < 1 || count > kMaxAddresses || size != payload_size(count)) return std::nullopt;
    DecodedCode code;
    // The expiry is handed back as read; it is not compared with the clock here.
    code.expiry = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) | (std::uint32_t{payload[2]} << 8) |
                  payload[3];
    code.port = static_cast<std::uint16_t>((payload[4] << 8) | payload[5]);
    for (std::size_t i = 0; i < count; ++i) {
        Ipv4 address;
        std::copy_n(payload.begin() + 7 + 4 * i, 4, address.begin());
        code.addresses.push_back(address);
    }
    const std::size_t keys = 7 + 4 * count;
    std::copy_n(payload.begin() + keys, kKeySize, code.public_key.begin());
    std::copy_n(payload.begin() + keys + kKeySize, kKeySize, code.psk.begin());
    sodium_memzero(payload.data(), payload.size());
    return code;
}

}  // namespace transfer
