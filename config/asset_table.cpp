/*
 * Looks up compressed files in a sorted table, unpacks them and turns a request path into a
 * response. serve_asset tries a short list of keys through find, unpacks the first that exists
 * with get, and for HTML passes the page's hashes from csp_hashes to policy_with_sources, which
 * writes them into script-src. The table holds views of data owned elsewhere and changes nothing
 * after construction, so a lookup leaves no state behind.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace config {

// Only the views and the pointer are stored, so the entries, blob and hashes must outlive the
// table and its copies.
AssetTable::AssetTable(std::span<const AssetEntry> entries, const unsigned char* blob,
                       std::span<const std::string_view> script_hashes, std::span<const PageHashes> page_hashes)
    : entries_(entries), blob_(blob), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

const AssetEntry* AssetTable::find(std::string_view key) const {
    // The search stops at the first key not below the wanted one, which may be a different key:
    // with "/a" and "/c" stored, "/b" lands on "/c". Hence the comparison that follows. An
    // unsorted table would miss keys that exist.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
    if (it == entries_.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    std::vector<std::uint8_t> bytes(entry->raw_size);
    // Goes in as the room available and comes back as the bytes written. Data longer than raw_size
    // fails in the decoder and shorter data fails the comparison, so a partial file is never
    // returned.
    std::size_t decoded = bytes.size();
    auto result = BrotliDecoderDecompress(entry->stored_size, blob_ + entry->offset, &decoded, bytes.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->raw_size) return std::nullopt;
    return bytes;
}

std::vector<std::string_view> AssetTable::csp_hashes(std::string_view key) const {
    std::vector<std::string_view> hashes(script_hashes_.begin(), script_hashes_.end());
    for (const auto& page : page_hashes_) {
        if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

// Adding 'sha256-x' to script-src turns "default-src 'self'; script-src 'self'" into "default-src
// 'self'; script-src 'self' 'sha256-x'". Spaces around directives are trimmed and empty parts
// dropped on the way.
std::string policy_with_sources(std::string_view policy, std::string_view directive,
                                std::span<const std::string_view> sources,
                                std::span<const std::string_view> unmodified) {
    if (std::find(unmodified.begin(), unmodified.end(), directive) != unmodified.end()) return std::string(policy);
    std::string result;
    bool found = false;
    std::size_t start = 0;
    // After the last part, start becomes size + 1 and the loop ends. A policy ending in ';' gives
    // one more round with an empty part, which is skipped.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            std::string text(part);
            // The whole name is compared, so script-src does not match script-src-elem. A
            // directive without values has no space and is taken entire.
            std::string_view name = part.substr(0, part.find(' '));
            if (name == directive) {
                found = true;
                for (auto source : sources) {
                    text += ' ';
                    text += source;
                }
            }
            if (!result.empty()) result += "; ";
            result += text;
        }
        start = end + 1;
    }
    // Without sources nothing is appended, since a directive with an empty list would block what
    // it governs instead of leaving it to default-src.
    if (!found && !sources.empty()) {
        if (!result.empty()) result += "; ";
        result += directive;
        for (auto source : sources) {
            result += ' ';
            result += source;
        }
    }
    return result;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path,
                                       std::string_view policy, std::span<const std::string_view> unmodified) {
    // Answered before the table is searched, as otherwise the path would fall through to the start
    // page.
    if (url_path == kEmptyPagePath) {
        constexpr std::string_view empty = "<!DOCTYPE html>";
        return ServedAsset{std::string(kEmptyPagePath), {empty.begin(), empty.end()}, "text/html",
                           policy_with_sources(policy, "script-src", table.csp_hashes(kEmptyPagePath), unmodified)};
    }
    std::string_view path = url_path;
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // One slash is cut from each end: "/desktop/" becomes "desktop", while "/" and "" become
    // "index.html".
    std::string trimmed = path.empty() ? std::string("index.html") : std::string(path.substr(path.front() == '/' ? 1 : 0));

    // The exact file comes first, so "/app.js" is served as itself if it exists; "/desktop" may go
    // on to "/desktop.html" or "/desktop/index.html".
    const std::string candidates[] = {
        "/" + trimmed,
        "/" + trimmed + ".html",
        "/" + trimmed + "/index.html",
        "/index.html",
    };
    for (const auto& key : candidates) {
        const AssetEntry* entry = table.find(key);
        if (!entry) continue;
        auto bytes = table.get(key);
        // A file that exists but cannot be unpacked ends the request instead of showing the start
        // page in its place.
        if (!bytes) return std::nullopt;
        ServedAsset served{key, std::move(*bytes), std::string(entry->content_type), std::nullopt};
        if (key.ends_with(".html")) {
            // Uses the key that answered, not the path requested, so a fallback page gets the
            // hashes of its own inline scripts.
            auto hashes = table.csp_hashes(key);
            served.content_security_policy = policy_with_sources(policy, "script-src", hashes, unmodified);
        }
        return served;
    }
    return std::nullopt;
}

}  // namespace config
