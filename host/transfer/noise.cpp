/*
 * Runs both sides of the two-message handshake and then encrypts traffic with the keys it yields.
 * A HandshakeState made by responder or initiator carries a running hash, a chaining key and a
 * current cipher, and each token of a message is mixed into them. Both sides must mix the same
 * values in the same order, or the next decryption fails. The initiator writes and the responder
 * reads, then the reverse; after that into_transport splits the chaining key into one cipher per
 * direction. Those ciphers count messages, so each direction must be decrypted in the order it was
 * encrypted.
 */
#include "transfer/noise.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "protocol_labels.h"

namespace transfer::noise {
namespace {

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HKDF of the Noise framework: two or three outputs chained from one HMAC key.
void hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> input, SecretKey& first,
          SecretKey& second, SecretKey* third = nullptr) {
    // This first HMAC condenses the input into a temporary key; each output is then an HMAC under
    // that key of the previous output followed by a counter byte. The second output therefore
    // reads the first, and the third reads the second, so the order is fixed and the targets must
    // be distinct objects.
    Bytes32 out = hmac(chaining_key, {input});
    SecretKey temp(out);
    const std::uint8_t one = 1, two = 2, three = 3;
    out = hmac(temp.span(), {{&one, 1}});
    first = SecretKey(out);
    out = hmac(temp.span(), {first.span(), {&two, 1}});
    second = SecretKey(out);
    if (third) {
        out = hmac(temp.span(), {second.span(), {&three, 1}});
        *third = SecretKey(out);
    }
    // SecretKey zeroes itself, but this plain array does not.
    sodium_memzero(out.data(), out.size());
}

}  // namespace

SecretKey::SecretKey() { bytes_.fill(0); }

SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kKeySize); }

// Declaring copy operations leaves the class without moves, so std::move on a KeyPair still copies
// the private key. The source is zeroed when it is destroyed.
SecretKey& SecretKey::operator=(const SecretKey& other) {
    if (this != &other) std::memcpy(bytes_.data(), other.bytes_.data(), kKeySize);
    return *this;
}

SecretKey::~SecretKey() { wipe(); }

// Unlike a plain memset, sodium_memzero is not optimised away when the bytes are never read again.
void SecretKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::expected<KeyPair, std::string> keypair_from(std::span<const std::uint8_t, kKeySize> private_key) {
    KeyPair pair;
    pair.private_key = SecretKey(private_key);
    if (crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.private_key.data()) != 0) {
        return std::unexpected("the key pair cannot be made");
    }
    return pair;
}

std::expected<KeyPair, std::string> generate_keypair() {
    // sodium_init returns 1 when the library is already initialised, so repeated calls are fine
    // and only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected("the crypto library cannot start");
    SecretKey random;
    randombytes_buf(random.data(), kKeySize);
    return keypair_from(random.span());
}

Bytes32 hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (auto part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    Bytes32 out;
    crypto_auth_hmacsha256_final(&state, out.data());
    // The hash state was derived from the key, so it is cleared as well.
    sodium_memzero(&state, sizeof state);
    return out;
}

std::string six_digits(std::span<const std::uint8_t, 4> block) {
    // The bytes are read big-endian and the remainder is padded with zeros: 00 0F 42 47 is
    // 1,000,007 and gives "000007". The buffer has room for six digits and the terminator.
    const std::uint32_t n = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                            (std::uint32_t{block[2]} << 8) | block[3];
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1'000'000));
    return text;
}

std::string matching_number(std::span<const std::uint8_t, kKeySize> handshake_hash) {
    const Bytes32 zero_salt{};
    Bytes32 block = hmac(zero_salt, {handshake_hash});
    SecretKey key(block);
    const std::uint8_t counter = 1;
    // One expansion round yields 32 bytes and only four are used, so the counter never goes past
    // 1. Both peers hold the same handshake hash and so get the same digits.
    block = hmac(key.span(), {bytes_of(labels::kMatchingNumberLabel), {&counter, 1}});
    std::string digits = six_digits(std::span<const std::uint8_t, 4>(block.data(), 4));
    sodium_memzero(block.data(), block.size());
    return digits;
}

bool CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                          std::span<std::uint8_t> out) {
    // The last counter value is refused rather than used, so the counter can never wrap to 0 and
    // repeat a nonce under the same key.
    if (!has_key_ || out.size() != plaintext.size() + kTagSize || nonce_ == UINT64_MAX) return false;
    std::uint8_t nonce[12] = {};
    // The 12-byte nonce is four zero bytes and then the counter in little-endian order: counter
    // 258 puts 2 in byte 4 and 1 in byte 5.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), ad.data(),
                                              ad.size(), nullptr, nonce, key_.data());
    ++nonce_;
    return true;
}

bool CipherState::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                          std::span<std::uint8_t> out) {
    // The check against the tag size comes before the subtraction, which would otherwise wrap
    // around for short input.
    if (!has_key_ || ciphertext.size() < kTagSize || out.size() != ciphertext.size() - kTagSize || nonce_ == UINT64_MAX) {
        return false;
    }
    std::uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    unsigned long long written = 0;
    // On a failed tag check the counter stays where it was, so a bad message does not use up the
    // nonce of the genuine one.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                  ad.data(), ad.size(), nonce, key_.data()) != 0) {
        return false;
    }
    ++nonce_;
    return true;
}

HandshakeState::HandshakeState(Role role, std::span<const std::uint8_t> prologue) : role_(role) {
    // A protocol name longer than the hash is hashed to make the first h.
    crypto_hash_sha256(h_.data(), reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size());
    // The chaining key starts equal to the first hash. The prologue goes into the hash alone;
    // since the hash is the associated data of each handshake payload, peers with different
    // prologues fail at the first decryption.
    ck_ = SecretKey(h_);
    mix_hash(prologue);
}

std::expected<HandshakeState, std::string> HandshakeState::responder(std::span<const std::uint8_t, kKeySize> private_key,
                                                                     std::span<const std::uint8_t, kKeySize> psk,
                                                                     std::span<const std::uint8_t> prologue) {
    if (sodium_init() < 0) return std::unexpected("the crypto library cannot start");
    auto pair = keypair_from(private_key);
    if (!pair) return std::unexpected(pair.error());
    HandshakeState state(Role::Responder, prologue);
    // The responder keeps its own public key in rs_, so both roles hash the same value before the
    // first message.
    state.rs_ = pair->public_key;
    state.s_ = std::move(*pair);
    state.psk_ = SecretKey(psk);
    state.mix_hash(state.rs_);
    return state;
}

std::expected<HandshakeState, std::string> HandshakeState::initiator(std::span<const std::uint8_t, kKeySize> remote_public,
                                                                     std::span<const std::uint8_t, kKeySize> psk,
                                                                     std::span<const std::uint8_t> prologue) {
    if (sodium_init() < 0) return std::unexpected("the crypto library cannot start");
    // No static key pair is set for this role: the initiator proves itself only by knowing the
    // psk.
    HandshakeState state(Role::Initiator, prologue);
    std::memcpy(state.rs_.data(), remote_public.data(), kKeySize);
    state.psk_ = SecretKey(psk);
    state.mix_hash(state.rs_);
    return state;
}

// Call this before write_message, which makes a random key only when none is set.
bool HandshakeState::fix_ephemeral(std::span<const std::uint8_t, kKeySize> private_key) {
    auto pair = keypair_from(private_key);
    if (!pair) return false;
    e_ = std::move(*pair);
    return true;
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, h_.data(), h_.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, h_.data());
}

// Replacing the cipher also restarts its nonce at 0, which is sound because its key is new.
void HandshakeState::mix_key(std::span<const std::uint8_t> input) {
    SecretKey chaining, key;
    hkdf(ck_.span(), input, chaining, key);
    ck_ = chaining;
    cipher_ = CipherState(key.span());
}

void HandshakeState::mix_key_and_hash(std::span<const std::uint8_t> input) {
    SecretKey chaining, hash, key;
    hkdf(ck_.span(), input, chaining, hash, &key);
    ck_ = chaining;
    // The middle output goes into the hash, so the psk affects the associated data as well as the
    // keys.
    mix_hash(hash.span());
    cipher_ = CipherState(key.span());
}

bool HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + kTagSize);
    // The associated data is the hash as it stood before this ciphertext; mixing first would give
    // the reader a different value. An empty payload still adds a 16-byte tag.
    if (!cipher_.encrypt(h_, plaintext, std::span(out).subspan(at))) return false;
    mix_hash(std::span(out).subspan(at));
    return true;
}

bool HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out) {
    if (ciphertext.size() < kTagSize) return false;
    out.resize(ciphertext.size() - kTagSize);
    if (!cipher_.decrypt(h_, ciphertext, out)) return false;
    // The ciphertext is mixed in, not the plaintext, to match the writer, and only once it has
    // been authenticated.
    mix_hash(ciphertext);
    return true;
}

bool HandshakeState::dh(const SecretKey& local, std::span<const std::uint8_t, kKeySize> remote) {
    SecretKey shared;
    // An all-zero result (a low-order point from the peer) fails here.
    if (crypto_scalarmult_curve25519(shared.data(), local.data(), remote.data()) != 0) return false;
    mix_key(shared.span());
    return true;
}

bool HandshakeState::make_ephemeral() {
    if (e_) return true;
    auto pair = generate_keypair();
    if (!pair) return false;
    e_ = std::move(*pair);
    return true;
}

// The message is the 32-byte ephemeral public key in clear, then the encrypted payload and its
// tag, so 48 bytes more than the payload. step_ moves on only at the end, but the hash and keys
// change along the way: after a failure past the turn check, start a new handshake.
std::expected<std::vector<std::uint8_t>, std::string> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
    const bool initiator_turn = step_ == 0 && role_ == Role::Initiator;
    const bool responder_turn = step_ == 1 && role_ == Role::Responder;
    if (!initiator_turn && !responder_turn) return std::unexpected("not this side's turn to write");
    if (!make_ephemeral()) return std::unexpected("no ephemeral key");
    std::vector<std::uint8_t> out(e_->public_key.begin(), e_->public_key.end());
    if (initiator_turn) {
        mix_key_and_hash(psk_.span());
        mix_hash(e_->public_key);
        // With a psk in the pattern, Noise mixes the ephemeral key into the chaining key too, so
        // that each handshake's keys differ even though the psk is the same.
        mix_key(e_->public_key);
        if (!dh(e_->private_key, rs_)) return std::unexpected("invalid key");
    } else {
        mix_hash(e_->public_key);
        mix_key(e_->public_key);
        // re_ was filled by read_message, which the turn check guarantees has already succeeded.
        if (!dh(e_->private_key, re_)) return std::unexpected("invalid key");
    }
    if (!encrypt_and_hash(payload, out)) return std::unexpected("cannot encrypt");
    ++step_;
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> HandshakeState::read_message(std::span<const std::uint8_t> message) {
    const bool responder_turn = step_ == 0 && role_ == Role::Responder;
    const bool initiator_turn = step_ == 1 && role_ == Role::Initiator;
    if (!responder_turn && !initiator_turn) return std::unexpected("not this side's turn to read");
    // The shortest valid message is 48 bytes: a key and the tag of an empty payload.
    if (message.size() < kKeySize + kTagSize) return std::unexpected("message too short");
    // The key arrives unencrypted, but it is mixed into the hash, so altering it on the way makes
    // the payload fail to decrypt.
    std::memcpy(re_.data(), message.data(), kKeySize);
    if (responder_turn) {
        mix_key_and_hash(psk_.span());
        mix_hash(re_);
        mix_key(re_);
        // The responder's static key with the peer's ephemeral gives the same secret the initiator
        // got from its ephemeral and rs_.
        if (!dh(s_->private_key, re_)) return std::unexpected("invalid key");
    } else {
        mix_hash(re_);
        mix_key(re_);
        // e_ is set here, because an initiator reaches step 1 only by writing its own message.
        if (!dh(e_->private_key, re_)) return std::unexpected("invalid key");
    }
    std::vector<std::uint8_t> payload;
    if (!decrypt_and_hash(message.subspan(kKeySize), payload)) return std::unexpected("message does not decrypt");
    ++step_;
    return payload;
}

std::expected<Transport, std::string> HandshakeState::into_transport() {
    if (!finished()) return std::unexpected("handshake not finished");
    SecretKey first, second;
    // Call this once per handshake, since the chaining key it splits is wiped just below. h_ is
    // left alone, so handshake_hash can still be read afterwards.
    hkdf(ck_.span(), {}, first, second);
    // The handshake's own secrets are of no further use.
    ck_.wipe();
    psk_.wipe();
    e_.reset();
    s_.reset();
    if (role_ == Role::Initiator) return Transport(CipherState(first.span()), CipherState(second.span()));
    // The responder takes the two keys the other way round, so that what one side sends with is
    // what the other receives with.
    return Transport(CipherState(second.span()), CipherState(first.span()));
}

}  // namespace transfer::noise
