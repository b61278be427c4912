/*
 * Reads minisign keys and signature files and decides whether data was signed with a given key.
 * parse_public_key_setting turns the setting into a MinisignKey, verify_minisign uses it to check
 * the data and then the trusted comment, and signed_version picks the version out of that comment.
 * signed_version checks no signature, so its input must be what verify_minisign returned. Both
 * functions that use libsodium call sodium_init themselves, which may be repeated.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace host::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Room for three bytes per four characters, plus three for a remainder: a key line of 56
    // characters gets 45 bytes, of which 42 are used.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at the first foreign character and still reports
    // success. Comparing end with the end of the text is what rejects trailing characters.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// Lines without their end of line; a last line without one counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The lines are views into text, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b";
    // the final newline adds no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_public_key_setting(std::string_view base64_file) {
    if (sodium_init() < 0) return std::unexpected("libsodium unavailable");
    auto file = decode_base64(base64_file);
    if (!file) return std::unexpected("the public key setting is not base64");
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected("not a minisign public key file");
    auto key = decode_base64(lines[1]);
    // Two algorithm letters, an 8-byte key id and the 32-byte key make 42 bytes; the size is
    // tested before the letters are read.
    if (!key || key->size() != 2 + 8 + 32 || (*key)[0] != 'E' || (*key)[1] != 'd') {
        return std::unexpected("not an Ed25519 minisign public key");
    }
    MinisignKey parsed;
    std::copy_n(key->begin() + 2, 8, parsed.key_id.begin());
    std::copy_n(key->begin() + 10, 32, parsed.public_key.begin());
    return parsed;
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                        std::span<const std::uint8_t> data) {
    if (sodium_init() < 0) return std::unexpected("libsodium unavailable");
    auto lines = lines_of(signature_file);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature; further lines are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("not a minisign signature file");
    }
    auto signature = decode_base64(lines[1]);
    // 2 + 8 + 64 = 74 bytes, which makes the fixed offsets used below valid.
    if (!signature || signature->size() != 2 + 8 + kSignatureSize) return std::unexpected("unreadable signature line");
    const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
    const bool plain = (*signature)[0] == 'E' && (*signature)[1] == 'd';
    if (!prehashed && !plain) return std::unexpected("unknown signature algorithm");
    // The id is no proof of origin; it only gives a clearer error than a failed signature would.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
        return std::unexpected("signed with another key");
    }
    const std::uint8_t* sig = signature->data() + 10;

    int verified = -1;
    if (prehashed) {
        // The prehashed form signs the 64-byte unkeyed BLAKE2b digest instead of the data, so both
        // the length and the missing key must match what the signer used.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.public_key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, data.data(), data.size(), key.public_key.data());
    }
    if (verified != 0) return std::unexpected("the signature does not match the package");

    // The trusted comment is only covered by the global signature, which binds it to this signature.
    auto comment = lines[2].substr(kTrusted.size());
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != kSignatureSize) return std::unexpected("unreadable global signature");
    // The global signature covers the 64 raw signature bytes followed by the comment, without its
    // "trusted comment: " prefix or end of line. Any other byte here would make genuine files
    // fail.
    std::vector<std::uint8_t> signed_part(sig, sig + kSignatureSize);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.public_key.data()) != 0) {
        return std::unexpected("the trusted comment is not signed");
    }
    return std::string(comment);
}

std::expected<std::string, std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string_view> found;
    std::size_t start = 0;
    // "timestamp:1\tversion:2.0.0" is cut at the tab and gives "2.0.0". Separators in a row
    // produce empty fields, which match nothing.
    while (start <= trusted_comment.size()) {
        auto end = trusted_comment.find_first_of(" \t", start);
        auto field = trusted_comment.substr(start, end == std::string_view::npos ? end : end - start);
        if (field.starts_with(kField)) {
            // Refused even when both fields agree, so there is never a choice of which one counts.
            if (found) return std::unexpected("the trusted comment names more than one version");
            found = field.substr(kField.size());
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!found || found->empty()) return std::unexpected("the trusted comment names no version");
    return std::string(*found);
}

}  // namespace host::updates
