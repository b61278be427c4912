/*
 * Takes an update from the release document to the installed program. An Updater holds only its
 * settings: check yields an Update, which the caller passes to download and verify, and the same
 * bytes then go to install. That order matters, because install performs no check of its own.
 * Errors from the HTTP, feed, signature and file steps are folded into the three UpdateError
 * kinds, so their detailed texts go no further than this layer.
 */
#include "updates/updater.h"

#include <glib.h>
#include <sodium.h>

#include <algorithm>

#include "updates/feed.h"
#include "updates/minisign.h"

namespace host::updates {
namespace {

// Applies to the release document only; a package download is bounded by its progress limits
// instead.
constexpr long kDocumentTimeoutSeconds = 60;

// HTTP header names ignore case; the ASCII comparison does not depend on the locale.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

// Standard base64 of text, decoded; nothing when it is not base64 or not UTF-8 text.
std::optional<std::string> decode_text(std::string_view base64) {
    std::string text(base64.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding can succeed on just the front of the input, so the end must also match the end of
    // the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), base64.data(), base64.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64.data() + base64.size()) {
        return std::nullopt;
    }
    text.resize(length);
    // With an explicit length, a zero byte inside the text fails the validation too.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}

// Redirected maps to Offline here, which is what check reports; download handles that case before
// it calls this function.
UpdateError from_http(const HttpError& error) {
    switch (error.kind) {
        case HttpFailure::Transport:
        case HttpFailure::Redirected:
            return UpdateError::Offline;
        case HttpFailure::BadRequest:
        case HttpFailure::TooLarge:
        case HttpFailure::TooSlow:
            return UpdateError::Failed;
    }
    return UpdateError::Failed;
}

}  // namespace

std::string_view error_code(UpdateError error) {
    switch (error) {
        case UpdateError::Offline:
            return "offline";
        case UpdateError::Refused:
            return "refused";
        case UpdateError::Failed:
            return "failed";
    }
    return "failed";
}

std::expected<Updater, UpdateError> Updater::build(UpdaterSettings settings) {
    if (settings.endpoints.empty()) return std::unexpected(UpdateError::Failed);
    const std::string& endpoint = settings.endpoints.front();
    // Scheme and a host at least; anything else is for the HTTP client to refuse.
    if (!endpoint.starts_with("https://") || endpoint.size() == 8 || endpoint[8] == '/') {
        return std::unexpected(UpdateError::Failed);
    }
    return Updater(std::move(settings));
}

// Sets what both requests share. The timeout and progress limits start out unset, and each caller
// fills in the one it needs.
HttpRequest Updater::request(std::string url, std::size_t limit) const {
    HttpRequest request{
        .url = std::move(url),
        .headers = {},
        .max_body = limit,
        .timeout_seconds = 0,
        .user_agent = "bryndlemar-desktop/" + settings_.running_version,
        .ca_file = {},
        .progress = {},
    };
#ifdef BRYNDLEMAR_TEST_HOOKS
    request.ca_file = settings_.ca_file;
#endif
    return request;
}

std::expected<std::optional<Update>, UpdateError> Updater::check() const {
    // The version, the installation and the platform are settled before any request, so a copy
    // that cannot update itself never contacts the endpoint.
    auto running = parse_version(settings_.running_version);
    if (!running || !settings_.installation) return std::unexpected(UpdateError::Failed);
    auto keys = platform_keys(settings_.installation->kind);
    if (keys.empty()) return std::unexpected(UpdateError::Failed);

    HttpRequest document = request(settings_.endpoints.front(), kMaxDocumentBytes);
    document.headers = {{"Accept", "application/json"}};
    document.timeout_seconds = kDocumentTimeoutSeconds;
    auto answer = https_get(document);
    if (!answer) return std::unexpected(from_http(answer.error()));
    // 204 is the server's answer for no update. It must be caught before the general success
    // range, because it carries no document to read.
    if (answer->status == 204) return std::optional<Update>();
    if (answer->status < 200 || answer->status > 299) return std::unexpected(UpdateError::Failed);

    auto entry = read_release_document(answer->body, keys);
    if (!entry) {
        // A body that is not JSON is treated as not having reached the feed; other problems with
        // the document are failures.
        return std::unexpected(entry.error() == FeedProblem::NotJson ? UpdateError::Offline : UpdateError::Failed);
    }
    // The version is kept in to_string form because verify compares the signed version with
    // exactly that text.
    if (!is_newer(entry->version, *running)) return std::optional<Update>();
    return std::optional<Update>(Update{entry->version.to_string(), entry->url, entry->signature, {}});
}

std::expected<std::vector<std::uint8_t>, UpdateError> Updater::download(const Update& update) const {
    HttpRequest get = request(update.url, settings_.max_package_bytes);
    get.headers = update.headers;
    // An Accept header that came with the update wins, whatever its letter case; the default is
    // added only when there is none.
    const bool has_accept =
        std::any_of(get.headers.begin(), get.headers.end(), [](const auto& header) { return same_name(header.first, "Accept"); });
    if (!has_accept) get.headers.emplace_back("Accept", "application/octet-stream");
    get.progress = settings_.download_progress;
    auto answer = https_get(get);
    // Sent on to a plain address, the package is not to be had: the install failed, whatever the
    // connection.
    if (!answer && answer.error().kind == HttpFailure::Redirected) return std::unexpected(UpdateError::Failed);
    if (!answer) return std::unexpected(from_http(answer.error()));
    // Unlike in check, a status outside 200 to 299 counts as Offline here.
    if (answer->status < 200 || answer->status > 299) return std::unexpected(UpdateError::Offline);
    // Moved out so that a body of up to hundreds of megabytes is not copied.
    return std::move(answer->body);
}

// Each failure here is Refused, whether the key, the signature, the version or the format is at
// fault.
std::expected<void, UpdateError> Updater::verify(const Update& update, std::span<const std::uint8_t> package) const {
    auto key = parse_public_key_setting(settings_.pubkey);
    // The signature is wrapped twice: this removes the outer base64 and leaves the signature
    // file's text, whose signature lines are base64 again.
    auto signature = decode_text(update.signature);
    if (!key || !signature) return std::unexpected(UpdateError::Refused);
    auto trusted_comment = verify_minisign(*key, *signature, package);
    if (!trusted_comment) return std::unexpected(UpdateError::Refused);
    if (settings_.require_signed_version) {
        // Only now, with the global signature checked, is the comment the publisher's word.
        auto signed_text = signed_version(*trusted_comment);
        if (!signed_text) return std::unexpected(UpdateError::Refused);
        // The signature alone shows only who signed the bytes. Without this comparison, a genuine
        // older package could be announced under a higher version number and be accepted.
        auto signed_for = parse_version(*signed_text);
        if (!signed_for || signed_for->to_string() != update.version) return std::unexpected(UpdateError::Refused);
    }
    // A correctly signed package of the other kind must stop here, or a Debian archive could be
    // renamed over an AppImage.
    if (!settings_.installation || !has_package_format(settings_.installation->kind, package)) {
        return std::unexpected(UpdateError::Refused);
    }
    return {};
}

std::expected<std::filesystem::path, UpdateError> Updater::install(std::span<const std::uint8_t> package) const {
    if (!settings_.installation) return std::unexpected(UpdateError::Failed);
    const Installation& installation = *settings_.installation;
    switch (installation.kind) {
        case PackageKind::AppImage:
            if (!replace_file(installation.program, package)) return std::unexpected(UpdateError::Failed);
            break;
        case PackageKind::Deb:
            // The runner is tested first because calling an empty std::function throws.
            if (!settings_.run_privileged || !install_deb(package, settings_.run_privileged)) {
                return std::unexpected(UpdateError::Failed);
            }
            break;
    }
    // For an AppImage this is the path from its variable, not the resolved file that replace_file
    // wrote, so a link is started through its own name.
    return installation.program;
}

}  // namespace host::updates
