/*
 * Turns the downloaded release document into the one entry that suits this platform, or the reason
 * there is none. The checks run from the outside in: JSON at all, then the top-level fields and
 * the version, then the entry itself. The signature is only passed on as text, so checking the
 * package against it is left to the caller.
 */
#include "updates/feed.h"

#include <nlohmann/json.hpp>

namespace host::updates {

std::expected<ReleaseEntry, FeedProblem> read_release_document(std::span<const std::uint8_t> body,
                                                               const std::vector<std::string>& keys) {
    // With exceptions turned off, bad text yields a discarded value, which is how NotJson is told
    // apart from valid JSON of the wrong shape.
    auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (document.is_discarded()) return std::unexpected(FeedProblem::NotJson);
    if (!document.is_object()) return std::unexpected(FeedProblem::Unfit);
    auto version_field = document.find("version");
    auto platforms = document.find("platforms");
    if (version_field == document.end() || !version_field->is_string() || platforms == document.end() ||
        !platforms->is_object()) {
        return std::unexpected(FeedProblem::Unfit);
    }
    auto version = parse_version(version_field->get_ref<const std::string&>());
    if (!version) return std::unexpected(FeedProblem::Unfit);

    // The order of keys decides: if only the second key is in the document, its entry is used. The
    // first key found is final, so a malformed entry there fails the whole read and a later key is
    // not tried.
    for (const auto& key : keys) {
        auto entry = platforms->find(key);
        if (entry == platforms->end()) continue;
        if (!entry->is_object()) return std::unexpected(FeedProblem::Unfit);
        auto url = entry->find("url");
        auto signature = entry->find("signature");
        if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
            return std::unexpected(FeedProblem::Unfit);
        }
        // The package is fetched like the document: over HTTPS only.
        if (!url->get_ref<const std::string&>().starts_with("https://")) return std::unexpected(FeedProblem::Unfit);
        return ReleaseEntry{*version, url->get<std::string>(), signature->get<std::string>()};
    }
    return std::unexpected(FeedProblem::NoEntry);
}

}  // namespace host::updates
