// Minisign signatures on Ed25519 (libsodium): the public key file, the signature file, and the
// check of a package's bytes with its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace host::updates {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// From the text of a public key file (an untrusted comment line and the key line), given as
// standard base64 the way the updater settings hold it. Nothing when it cannot be read.
std::expected<MinisignKey, std::string> parse_public_key_setting(std::string_view base64_file);

// Checks the signature file's text against data: key id, the signature of the data (the prehashed
// BLAKE2b-512 form or the plain one) and the global signature over the signature and the trusted
// comment. Returns the trusted comment, which is only believed once all of that held.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                        std::span<const std::uint8_t> data);

// The version a trusted comment names in its one "version:<text>" field (fields are separated by
// blanks or tabs); nothing when it names none or more than one.
std::expected<std::string, std::string> signed_version(std::string_view trusted_comment);

}  // namespace host::updates
