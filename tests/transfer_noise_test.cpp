// The Noise handshake and transport against the published vector for exactly this protocol, in
// both roles; the HMAC against published vectors; the matching number against an independent HKDF.
#include "transfer/noise.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>

#include "protocol_labels.h"
#include "transfer_support/hex.h"

namespace {

using namespace transfer::noise;
using test_hex::bytes;

// BRYNDLEMAR_FIXTURES must be set before the tests run, because a std::string cannot be built from
// a null pointer. If the file is missing, the stream yields nothing and parse throws, which fails
// the test.
nlohmann::json fixture(const std::string& name) {
    std::ifstream file(std::string(std::getenv("BRYNDLEMAR_FIXTURES")) + "/" + name);
    return nlohmann::json::parse(file);
}

// A view of the first 32 bytes without a copy: the vector must hold at least that many and outlive
// the span. The fixed extent is not checked against the vector's size.
std::span<const std::uint8_t, 32> key32(const std::vector<std::uint8_t>& bytes) {
    return std::span<const std::uint8_t, 32>(bytes.data(), 32);
}

// The first vector of the fixture, with its hex fields decoded once. It builds either side of the
// handshake with the published ephemeral keys in place of random ones, which is what makes the
// ciphertexts repeatable.
struct Vector {
    nlohmann::json json;
    std::vector<std::uint8_t> prologue, psk, init_ephemeral, resp_static, resp_ephemeral, remote_static;

    Vector() : json(fixture("noise/noise-NKpsk0_25519_ChaChaPoly_SHA256.json")["vectors"][0]) {
        prologue = bytes(json["init_prologue"].get<std::string>());
        psk = bytes(json["init_psks"][0].get<std::string>());
        init_ephemeral = bytes(json["init_ephemeral"].get<std::string>());
        resp_static = bytes(json["resp_static"].get<std::string>());
        resp_ephemeral = bytes(json["resp_ephemeral"].get<std::string>());
        remote_static = bytes(json["init_remote_static"].get<std::string>());
    }
    // Messages 0 and 1 belong to the handshake, 2 to 5 to the transport.
    std::vector<std::uint8_t> payload(int i) const { return bytes(json["messages"][i]["payload"].get<std::string>()); }
    std::vector<std::uint8_t> ciphertext(int i) const { return bytes(json["messages"][i]["ciphertext"].get<std::string>()); }

    HandshakeState initiator() const {
        // In the NK pattern the initiator knows the responder's static public key beforehand and
        // has none of its own, so it gets the remote key where the responder gets its private one.
        auto state = HandshakeState::initiator(key32(remote_static), key32(psk), prologue);
        EXPECT_TRUE(state->fix_ephemeral(key32(init_ephemeral)));
        // The state sits inside the wrapper the factory returned, so it has to be moved out
        // explicitly; returning the dereferenced value alone would ask for a copy.
        return std::move(*state);
    }
    HandshakeState responder() const {
        auto state = HandshakeState::responder(key32(resp_static), key32(psk), prologue);
        EXPECT_TRUE(state->fix_ephemeral(key32(resp_ephemeral)));
        return std::move(*state);
    }
};

// The output has to leave room for the tag behind the ciphertext, so it is kTagSize longer than
// the plaintext. Each call also moves the transport on to its next nonce, so calls must follow
// message order.
std::vector<std::uint8_t> encrypt(Transport& transport, const std::vector<std::uint8_t>& plaintext) {
    std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
    EXPECT_TRUE(transport.encrypt(plaintext, out));
    return out;
}

// The ciphertext must be at least kTagSize long, since the unsigned subtraction would wrap around
// on anything shorter. A refused message comes back as nullopt, apart from a valid empty one.
std::optional<std::vector<std::uint8_t>> decrypt(Transport& transport, const std::vector<std::uint8_t>& ciphertext) {
    std::vector<std::uint8_t> out(ciphertext.size() - kTagSize);
    if (!transport.decrypt(ciphertext, out)) return std::nullopt;
    return out;
}

}  // namespace

TEST(Noise, PublishedVectorInBothRoles) {
    Vector v;
    EXPECT_EQ(v.json["protocol_name"], std::string(kProtocolName));
    // The key the initiator is given must be the public half of the responder's private key, or
    // the two sides could not reach the same secret.
    EXPECT_EQ(keypair_from(key32(v.resp_static))->public_key, *reinterpret_cast<const Bytes32*>(v.remote_static.data()));

    HandshakeState initiator = v.initiator();
    HandshakeState responder = v.responder();

    auto first = initiator.write_message(v.payload(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, v.ciphertext(0));
    // Each side reads the published bytes and not what the other side just wrote, so a mistake
    // shared by both roles cannot cancel itself out.
    EXPECT_EQ(responder.read_message(v.ciphertext(0)).value(), v.payload(0));

    auto second = responder.write_message(v.payload(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, v.ciphertext(1));
    EXPECT_EQ(initiator.read_message(v.ciphertext(1)).value(), v.payload(1));

    const auto expected_hash = v.json["handshake_hash"].get<std::string>();
    // Both sides must end on the same hash, as the matching number is derived from it.
    EXPECT_EQ(test_hex::text(initiator.handshake_hash()), expected_hash);
    EXPECT_EQ(test_hex::text(responder.handshake_hash()), expected_hash);

    auto phone = initiator.into_transport();
    auto desktop = responder.into_transport();
    ASSERT_TRUE(phone && desktop);
    // Transport messages alternate, the initiator first.
    for (int i = 2; i < 6; ++i) {
        // Even numbers go from phone to desktop, odd ones back. Each direction counts its own
        // nonces, so messages 4 and 5 are the second in their direction and show that the count
        // moves on.
        Transport& sender = i % 2 == 0 ? *phone : *desktop;
        Transport& receiver = i % 2 == 0 ? *desktop : *phone;
        EXPECT_EQ(encrypt(sender, v.payload(i)), v.ciphertext(i)) << "message " << i;
        EXPECT_EQ(decrypt(receiver, v.ciphertext(i)).value(), v.payload(i)) << "message " << i;
    }
}

TEST(Noise, ResponderRefusesWhatIsNotItsPhone) {
    Vector v;
    const auto first = v.ciphertext(0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> prologue;
        std::vector<std::uint8_t> psk;
        std::vector<std::uint8_t> message;
    };
    // Takes the message by value, so the published bytes stay intact for the other cases.
    auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes[at] ^= 1;
        return bytes;
    };
    auto other_prologue = v.prologue;
    other_prologue.back() ^= 1;
    auto other_psk = v.psk;
    other_psk[0] ^= 1;
    std::vector<std::uint8_t> low_order(first);
    // Only the leading 32 bytes, the ephemeral key, are replaced; the encrypted payload and its
    // tag stay as published.
    std::fill(low_order.begin(), low_order.begin() + 32, 0);
    // Each case departs from the published values in one place, so a refusal has one cause. The
    // message is a 32-byte key, the encrypted payload and a 16-byte tag: offset 0 hits the key, 40
    // the payload, the last byte the tag. With an empty payload it would be 48 bytes, so 47 is one
    // too few.
    const std::vector<Case> cases = {
        {"another prologue (another code)", other_prologue, v.psk, first},
        {"another pre-shared key", v.prologue, other_psk, first},
        {"a changed ephemeral key", v.prologue, v.psk, flipped(first, 0)},
        {"a changed payload", v.prologue, v.psk, flipped(first, 40)},
        {"a changed tag", v.prologue, v.psk, flipped(first, first.size() - 1)},
        {"an all-zero ephemeral key", v.prologue, v.psk, low_order},
        {"too short", v.prologue, v.psk, std::vector<std::uint8_t>(first.begin(), first.begin() + 47)},
        {"empty", v.prologue, v.psk, {}},
    };
    for (const auto& c : cases) {
        // A new responder for each case, so that one refusal cannot cause the next. Its ephemeral
        // key is not fixed, because it plays no part until the responder writes its reply.
        auto responder = HandshakeState::responder(key32(v.resp_static), key32(c.psk), c.prologue);
        EXPECT_FALSE(responder->read_message(c.message)) << c.what;
    }
}

TEST(Noise, StepsOnlyInTurn) {
    Vector v;
    HandshakeState responder = v.responder();
    // The empty payload is not the reason for the refusal: the initiator writes one successfully
    // below.
    EXPECT_FALSE(responder.write_message({})) << "the responder does not write first";
    EXPECT_FALSE(responder.into_transport()) << "no transport before the handshake ends";
    HandshakeState initiator = v.initiator();
    EXPECT_FALSE(initiator.read_message(v.ciphertext(1)));
    // This must still work after the refused read above, so a step out of turn may not use up the
    // initiator's own turn.
    ASSERT_TRUE(initiator.write_message({}));
    EXPECT_FALSE(initiator.write_message({})) << "one first message only";
}

TEST(Noise, FreshKeysMakeWorkingSessions) {
    auto desktop_keys = generate_keypair();
    ASSERT_TRUE(desktop_keys);
    Bytes32 psk;
    randombytes_buf(psk.data(), psk.size());
    const std::vector<std::uint8_t> prologue = {'c', 'o', 'd', 'e'};
    // Neither side has a fixed ephemeral key here, so the run covers the random path that the
    // published vector cannot. The responder holds the private key, the initiator only the public
    // one.
    auto responder = HandshakeState::responder(desktop_keys->private_key.span(), psk, prologue);
    auto initiator = HandshakeState::initiator(desktop_keys->public_key, psk, prologue);
    auto reply = responder->read_message(*initiator->write_message(std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(*reply, (std::vector<std::uint8_t>{1, 2}));
    ASSERT_TRUE(initiator->read_message(*responder->write_message(std::vector<std::uint8_t>{2, 1})));
    EXPECT_EQ(matching_number(initiator->handshake_hash()), matching_number(responder->handshake_hash()));
    auto phone = initiator->into_transport();
    auto desktop = responder->into_transport();
    // With the 16-byte tag this makes 65,534 bytes, one below the 65,535 that Noise allows for a
    // message.
    const std::vector<std::uint8_t> data(65'518, 0x5a);
    auto sealed = encrypt(*phone, data);
    EXPECT_EQ(decrypt(*desktop, sealed).value(), data);
    EXPECT_FALSE(decrypt(*desktop, sealed)) << "a replayed message does not decrypt with the next nonce";
}

TEST(Hmac, PublishedVectors) {
    int checked = 0;
    const auto vectors = fixture("wycheproof/hmac_sha256_test.json");
    for (const auto& group : vectors["testGroups"]) {
        // The fixture gives tag sizes in bits, so 128 means 16 bytes.
        const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
        for (const auto& test : group["tests"]) {
            auto key = bytes(test["key"].get<std::string>());
            auto message = bytes(test["msg"].get<std::string>());
            auto tag = bytes(test["tag"].get<std::string>());
            auto mac = hmac(key, {message});
            // The MAC is compared only over the tag's length, which lets shortened tags match its
            // beginning. The size is checked first, so a tag of the wrong length counts as a
            // mismatch.
            const bool same = tag.size() == tag_bytes && std::equal(tag.begin(), tag.end(), mac.begin());
            // Works both ways: a valid entry must match, and an entry with any other result must
            // not.
            EXPECT_EQ(same, test["result"] == "valid") << "tcId " << test["tcId"];
            ++checked;
        }
    }
    // Without this, a fixture with no groups or tests would pass without checking anything.
    EXPECT_GT(checked, 100);
}

TEST(Hmac, PartsAreHashedAsOne) {
    const Bytes32 key{7};
    const std::vector<std::uint8_t> a = {'a', 'b', 'c'}, b = {'d', 'e'}, ab = {'a', 'b', 'c', 'd', 'e'};
    // Where one part ends and the next begins leaves no trace in the MAC, but their order does:
    // {b, a} hashes "deabc".
    EXPECT_EQ(hmac(key, {a, b}), hmac(key, {ab}));
    EXPECT_NE(hmac(key, {b, a}), hmac(key, {ab}));
}

TEST(MatchingNumber, ReducesTheFirstFourBytes) {
    // The bytes are read as a big-endian number, and its last six decimal digits are kept with
    // leading zeros. 0x0000107D is 4221 and gives 004221; 0xFFFFFFFF is 4294967295 and gives
    // 967295; 0x000F4240 is exactly 1000000 and gives 000000.
    const std::array<std::uint8_t, 4> cases[] = {{0x00, 0x00, 0x10, 0x7D}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}, {0x00, 0x0F, 0x42, 0x40}};
    const char* expected[] = {"004221", "967295", "000000", "000000"};
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(six_digits(cases[i]), expected[i]);
}

TEST(MatchingNumber, IsTheFirstFourBytesOfHkdf) {
    for (int round = 0; round < 20; ++round) {
        Bytes32 h;
        randombytes_buf(h.data(), h.size());
        // OpenSSL's HKDF, a second implementation: zero salt, h as key material, the label as info.
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
        Bytes32 salt{};
        // Copied into a string of its own because the OpenSSL parameter takes a pointer to
        // non-const data.
        std::string info(labels::kMatchingNumberLabel);
        // The entries only point at h, salt and info, so all three must stay alive until the
        // derivation is done. OpenSSL reads the array up to the end marker.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, h.data(), h.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
            OSSL_PARAM_construct_end(),
        };
        // Four bytes are enough: a shorter HKDF output is the beginning of a longer one with the
        // same inputs.
        std::array<std::uint8_t, 4> block{};
        ASSERT_EQ(EVP_KDF_derive(context, block.data(), block.size(), params), 1);
        EVP_KDF_CTX_free(context);
        EVP_KDF_free(kdf);
        const std::string number = matching_number(h);
        EXPECT_EQ(number, six_digits(block));
        EXPECT_EQ(number.size(), 6u);
        EXPECT_EQ(number, matching_number(h)) << "the same hash, the same digits";
    }
}
