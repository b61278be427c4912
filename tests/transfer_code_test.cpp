// Which local addresses the desktop offers the phone, and the transfer code that carries them.
#include "transfer/code.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using transfer::InterfaceAddress;
using transfer::Ipv4;

// Runs local_addresses over a fixed interface list and renders the result as dotted text in the
// order returned. The tables can then list plain strings, and a mismatch prints readable
// addresses.
std::vector<std::string> offered(std::vector<InterfaceAddress> interfaces) {
    std::vector<std::string> texts;
    for (const auto& address : transfer::local_addresses([&] { return std::optional(interfaces); })) {
        texts.push_back(transfer::to_string(address));
    }
    return texts;
}

InterfaceAddress v4(std::string name, Ipv4 address) { return {std::move(name), address}; }
// An interface entry that has no IPv4 address. It sits in the list the lister returns but must add
// nothing to the offer.
InterfaceAddress v6(std::string name) { return {std::move(name), std::nullopt}; }

// Bytes 0, 1, 2 up to 31, so a key that is shifted, cut or reversed no longer compares equal.
const std::array<std::uint8_t, 32> kPublic = [] {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}();
// Bytes 0xff down to 0xe0. They share no value with kPublic, so an encoder or decoder that swaps
// the two keys is caught.
const std::array<std::uint8_t, 32> kPsk = [] {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xff - i);
    return key;
}();

}  // namespace

TEST(LocalAddresses, ChoosesAndOrdersPrivateAddresses) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> interfaces;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"physical, then link-local, then virtual",
         {v4("lo", {127, 0, 0, 1}), v6("lo"), v4("eth0", {192, 168, 1, 20}), v4("docker0", {172, 17, 0, 1}),
          v4("eth0", {169, 254, 7, 7})},
         {"192.168.1.20", "169.254.7.7", "172.17.0.1"}},
        {"an address on two interfaces is listed once, where it sorts first",
         {v4("virbr0", {10, 0, 0, 5}), v4("eth0", {10, 0, 0, 5}), v4("eth1", {10, 0, 0, 6})},
         {"10.0.0.5", "10.0.0.6"}},
        {"at most four",
         {v4("eth0", {10, 0, 0, 1}), v4("eth1", {10, 0, 0, 2}), v4("wlan0", {192, 168, 0, 3}),
          v4("eth2", {172, 16, 0, 4}), v4("eth3", {172, 31, 255, 5}), v4("eth4", {10, 9, 9, 9})},
         {"10.0.0.1", "10.0.0.2", "192.168.0.3", "172.16.0.4"}},
        {"virtual words are found in any case and anywhere in the name",
         {v4("WG-Home", {10, 1, 0, 1}), v4("MyTunnel", {10, 2, 0, 1}), v4("enp3s0", {10, 3, 0, 1})},
         {"10.3.0.1", "10.1.0.1", "10.2.0.1"}},
        {"carrier-grade NAT, public and loopback addresses are never offered",
         {v4("eth0", {100, 96, 1, 2}), v4("eth1", {8, 8, 4, 4}), v4("eth2", {10, 0, 0, 5}), v4("lo", {127, 0, 0, 1})},
         {"10.0.0.5"}},
        {"172 outside 16-31 is public", {v4("eth0", {172, 15, 0, 1}), v4("eth1", {172, 32, 0, 1})}, {}},
        {"only loopback", {v4("lo", {127, 0, 0, 1}), v6("lo")}, {}},
        {"stable among equal keys",
         {v4("tap1", {169, 254, 1, 1}), v4("tap0", {10, 0, 0, 9}), v4("eth0", {169, 254, 2, 2}),
          v4("eth1", {192, 168, 5, 5})},
         {"192.168.5.5", "169.254.2.2", "10.0.0.9", "169.254.1.1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(offered(c.interfaces), c.expected) << c.what;
}

// The lister returns an empty optional, which stands for a failed enumeration rather than a
// machine without interfaces. Both must end in an empty offer.
TEST(LocalAddresses, AnEnumerationThatFailsOffersNothing) {
    EXPECT_TRUE(transfer::local_addresses([] { return std::optional<std::vector<InterfaceAddress>>(); }).empty());
}

TEST(LocalAddresses, EveryVirtualWordCounts) {
    for (const char* name : {"br-bridge0", "vmnet8", "vboxnet0", "docker0", "veth12", "utun3", "tun0", "tap0",
                             "virbr0", "ztabc", "tailscale0", "wg0", "vEthernet (WSL)", "Hyper-V", "VirtualBox",
                             "orbstack"}) {
        EXPECT_TRUE(transfer::is_virtual_interface(name)) << name;
    }
    // Names that must not match a virtual word. "hostif" matters beyond this test, as the transfer
    // tests list their own address under that name.
    for (const char* name : {"eth0", "wlan0", "enp3s0", "hostif", "phoneif"}) {
        EXPECT_FALSE(transfer::is_virtual_interface(name)) << name;
    }
}

TEST(TransferCode, LengthsAndLayout) {
    const std::vector<Ipv4> addresses = {{192, 168, 1, 20}, {10, 0, 0, 1}, {172, 16, 5, 4}, {169, 254, 7, 7}};
    // The prefix takes 22 characters and the payload 4 + 2 + 1 + 4n + 32 + 32 = 71 + 4n bytes, in
    // base64 without padding. One address gives 75 bytes, 100 characters and a code of 122; two
    // give 79 bytes, 106 characters and 128.
    const std::size_t lengths[] = {122, 128, 133, 138};
    for (std::size_t count = 1; count <= 4; ++count) {
        auto code = transfer::encode({.addresses = std::span(addresses).first(count),
                                      .public_key = kPublic,
                                      .psk = kPsk,
                                      .expiry = 1'700'000'181,
                                      .port = 51'234});
        ASSERT_TRUE(code) << count;
        EXPECT_EQ(code->size(), lengths[count - 1]) << count;
        EXPECT_TRUE(code->starts_with("bryndlemar-transfer:1:"));
        // The payload must use the URL form of base64 without padding. kPsk's bytes near 0xff
        // produce the values 62 and 63, which the standard alphabet would write as + and /.
        EXPECT_EQ(code->find_first_of("+/=", 22), std::string::npos) << *code;

        auto decoded = transfer::decode(*code);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->expiry, 1'700'000'181u);
        EXPECT_EQ(decoded->port, 51'234);
        EXPECT_EQ(decoded->addresses, std::vector<Ipv4>(addresses.begin(), addresses.begin() + count));
        EXPECT_EQ(decoded->public_key, kPublic);
        EXPECT_EQ(decoded->psk, kPsk);
    }
}

// A round trip can't notice an order that encode and decode both get wrong, so this compares
// against fixed text. The 15 bytes checked fill exactly 20 characters, leaving no bits shared with
// the byte after them.
TEST(TransferCode, PayloadBytesInOrder) {
    const std::vector<Ipv4> one = {{192, 168, 1, 20}};
    auto code = transfer::encode({.addresses = one, .public_key = kPublic, .psk = kPsk, .expiry = 0x01020304, .port = 0xBEEF});
    ASSERT_TRUE(code);
    // 01 02 03 04 | BE EF | 01 | C0 A8 01 14 | 00 01 02 ...: the expiry, port, count and address
    // in big-endian order, then the keys.
    EXPECT_TRUE(code->substr(22).starts_with("AQIDBL7vAcCoARQAAQID")) << *code;
}

TEST(TransferCode, RefusesWhatNoPhoneCouldUse) {
    const std::vector<Ipv4> five(5, Ipv4{10, 0, 0, 1});
    const std::vector<Ipv4> public_address = {{8, 8, 8, 8}};
    const std::vector<Ipv4> good = {{10, 0, 0, 1}};
    // Keys and expiry stay valid here, so only the addresses or the port can cause the refusal.
    auto with = [](std::span<const Ipv4> addresses, std::uint16_t port) {
        return transfer::encode({.addresses = addresses, .public_key = kPublic, .psk = kPsk, .expiry = 1, .port = port});
    };
    EXPECT_EQ(with({}, 1).error(), transfer::EncodeError::Addresses);
    EXPECT_EQ(with(five, 1).error(), transfer::EncodeError::Addresses);
    EXPECT_EQ(with(public_address, 1).error(), transfer::EncodeError::Addresses);
    EXPECT_EQ(with(good, 0).error(), transfer::EncodeError::Port);
}

TEST(TransferCode, ExpiryIsTakenUpToTheNextSecond) {
    // 1'700'000'000'123 + 180'000 ms is 1'700'000'180.123 s, which goes up to 181. The next line
    // ends on a whole second and must not gain another.
    EXPECT_EQ(transfer::expiry_seconds(1'700'000'000'123, 180'000), 1'700'000'181u);
    EXPECT_EQ(transfer::expiry_seconds(1'700'000'000'000, 180'000), 1'700'000'180u);
    EXPECT_EQ(transfer::expiry_seconds(0, 180'000), 180u);
}

TEST(TransferCode, DecodeRefusesDamagedCodes) {
    const std::vector<Ipv4> one = {{10, 0, 0, 1}};
    auto code = *transfer::encode({.addresses = one, .public_key = kPublic, .psk = kPsk, .expiry = 1, .port = 2});
    // One fault at a time: a character short, another prefix, another version, a character too
    // many, and a payload of signs outside the alphabet. The intact payload has 100 characters;
    // with the extra "A" it has 101, a length that no whole number of bytes encodes to.
    for (std::string damaged : {code.substr(0, code.size() - 1), "bryndlemar-sync:1:" + code.substr(22),
                                "bryndlemar-transfer:2:" + code.substr(22), code + "A", code.substr(0, 22) + "++++"}) {
        EXPECT_FALSE(transfer::decode(damaged)) << damaged;
    }
}
