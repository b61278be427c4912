// Noise_NKpsk0_25519_ChaChaPoly_SHA256 on libsodium, in both roles: the desktop is always the
// responder; the initiator plays the phone in tests and benchmarks. Also the HMAC and the six-digit
// matching number both peers derive from the finished handshake.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transfer::noise {

inline constexpr std::string_view kProtocolName = "Noise_NKpsk0_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;

using Bytes32 = std::array<std::uint8_t, kKeySize>;

// 32 secret bytes, zeroed when they die.
class SecretKey {
public:
    SecretKey();
    explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes);
    SecretKey(const SecretKey& other) : SecretKey(std::span<const std::uint8_t, kKeySize>(other.bytes_)) {}
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t, kKeySize> span() const { return bytes_; }
    void wipe();

private:
    Bytes32 bytes_;
};

struct KeyPair {
    SecretKey private_key;
    Bytes32 public_key{};
};

std::expected<KeyPair, std::string> generate_keypair();
// The key pair of a given private key (fixed keys of test vectors).
std::expected<KeyPair, std::string> keypair_from(std::span<const std::uint8_t, kKeySize> private_key);

// HMAC-SHA-256 with a 32-byte key over the parts as if they were one.
Bytes32 hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

// Six decimal digits from a handshake hash: the first four bytes of HKDF-SHA-256 with a zero salt
// and the matching-number label, as a number modulo 1,000,000.
std::string matching_number(std::span<const std::uint8_t, kKeySize> handshake_hash);
// Its last step, separate so the reduction can be checked on its own.
std::string six_digits(std::span<const std::uint8_t, 4> block);

// One direction of a transport: ChaCha20-Poly1305 with a counting nonce.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(std::span<const std::uint8_t, kKeySize> key) : key_(key), has_key_(true) {}

    bool has_key() const { return has_key_; }
    // out holds plaintext + kTagSize bytes (encrypt) or ciphertext - kTagSize (decrypt).
    bool encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    bool decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

private:
    SecretKey key_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

// Both directions after the handshake.
class Transport {
public:
    Transport(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}
    bool encrypt(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
        return send_.encrypt({}, plaintext, out);
    }
    bool decrypt(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
        return receive_.decrypt({}, ciphertext, out);
    }

private:
    CipherState send_;
    CipherState receive_;
};

enum class Role { Initiator, Responder };

// The two messages of NKpsk0: the initiator writes psk, e, es; the responder writes e, ee.
class HandshakeState {
public:
    static std::expected<HandshakeState, std::string> responder(std::span<const std::uint8_t, kKeySize> private_key,
                                                                std::span<const std::uint8_t, kKeySize> psk,
                                                                std::span<const std::uint8_t> prologue);
    static std::expected<HandshakeState, std::string> initiator(std::span<const std::uint8_t, kKeySize> remote_public,
                                                                std::span<const std::uint8_t, kKeySize> psk,
                                                                std::span<const std::uint8_t> prologue);

    // Uses this ephemeral private key instead of a random one (published test vectors fix it).
    bool fix_ephemeral(std::span<const std::uint8_t, kKeySize> private_key);

    // Each fails when called out of turn, when a message is too short or does not decrypt, or
    // when a Diffie-Hellman result is all zeros.
    std::expected<std::vector<std::uint8_t>, std::string> write_message(std::span<const std::uint8_t> payload);
    std::expected<std::vector<std::uint8_t>, std::string> read_message(std::span<const std::uint8_t> message);

    bool finished() const { return step_ == 2; }
    const Bytes32& handshake_hash() const { return h_; }
    // Only once finished; the initiator sends with the first key of the split.
    std::expected<Transport, std::string> into_transport();

private:
    HandshakeState(Role role, std::span<const std::uint8_t> prologue);
    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key(std::span<const std::uint8_t> input);
    void mix_key_and_hash(std::span<const std::uint8_t> input);
    bool encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
    bool decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out);
    bool dh(const SecretKey& local, std::span<const std::uint8_t, kKeySize> remote);
    bool make_ephemeral();

    Role role_;
    int step_ = 0;  // messages done
    Bytes32 h_{};
    SecretKey ck_;
    CipherState cipher_;
    SecretKey psk_;
    std::optional<KeyPair> s_;   // responder
    Bytes32 rs_{};               // the responder's static public key
    std::optional<KeyPair> e_;
    Bytes32 re_{};
};

}  // namespace transfer::noise
