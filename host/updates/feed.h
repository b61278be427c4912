// The release document at the update endpoint, as we publish it:
//
//   {"version": "1.0.1",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://…", "signature": "<base64 of the .minisig file>"},
//                  "linux-x86_64-deb": {"url": "https://…", "signature": "…"}}}
//
// Other keys (notes, a publication date) are allowed and ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "updates/version.h"

namespace host::updates {

struct ReleaseEntry {
    Version version;
    std::string url;
    std::string signature;  // as in the document: base64 of the signature file's text
};

enum class FeedProblem {
    NotJson,     // the body does not parse as JSON
    Unfit,       // fields missing or of the wrong kind, a version that does not parse, an address not https
    NoEntry,     // nothing for any of the platform keys
};

// The entry of the first of keys (most specific first) that the document has.
std::expected<ReleaseEntry, FeedProblem> read_release_document(std::span<const std::uint8_t> body,
                                                               const std::vector<std::string>& keys);

}  // namespace host::updates
