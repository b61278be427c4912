// The web interface's files, compressed into the program at build time, and the rules for
// serving them under the app's own origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct AssetEntry {
    std::string_view key;           // absolute URL path, e.g. "/index.html"
    std::size_t offset;             // into the blob
    std::size_t stored_size;        // Brotli-compressed length
    std::size_t raw_size;           // length once decompressed
    std::string_view content_type;  // decided from the bytes at build time
};

struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;  // CSP sources of the page's inline scripts
};

class AssetTable {
public:
    // entries must be sorted by key (the generator writes them so).
    AssetTable(std::span<const AssetEntry> entries, const unsigned char* blob,
               std::span<const std::string_view> script_hashes, std::span<const PageHashes> page_hashes);

    const AssetEntry* find(std::string_view key) const;

    // Decompresses the file afresh into a new buffer; nothing when the key is unknown.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // The script hashes of the whole table followed by the inline-script hashes of this page.
    std::vector<std::string_view> csp_hashes(std::string_view key) const;

    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
    const unsigned char* blob_;
    std::span<const std::string_view> script_hashes_;
    std::span<const PageHashes> page_hashes_;
};

struct ServedAsset {
    std::string key;  // the file that answered, after fallbacks
    std::vector<std::uint8_t> bytes;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML files only
};

// An empty document under the same policy as the page's: a view loads it to take on the page's
// origin, and with it a content process of its own, before it is to show the page.
inline constexpr std::string_view kEmptyPagePath = "/__empty";

// Answers a request for url_path ("/desktop/", "/index.html", "" ...): unknown paths fall back to
// path + ".html", path + "/index.html" and finally the start page, so the page's router can take
// over; kEmptyPagePath is the empty document. Nothing only when even the start page is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path,
                                       std::string_view policy, std::span<const std::string_view> unmodified);

// Adds sources to the named directive of a policy, leaving directives listed in unmodified as written.
std::string policy_with_sources(std::string_view policy, std::string_view directive,
                                std::span<const std::string_view> sources,
                                std::span<const std::string_view> unmodified);

}  // namespace config
