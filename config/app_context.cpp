/*
 * Builds the start-up bundle from constants compiled into the program. build_app_context fills the
 * configuration first, derives the package details from it, and then moves both into the result
 * beside the caller's assets, the window icon and the resolved command grants. The version is
 * written once as text and parsed into numbers from there, so a malformed one throws while the
 * bundle is being built. The parser and SemanticVersion::to_string mirror each other for
 * well-formed versions.
 */
#include "config/app_context.h"

#include <charconv>
#include <stdexcept>

#include "config/window_icon.h"

namespace config {
namespace {

// Every source the page needs and nothing more; commands travel through the script message
// handler, and byte payloads POST to the app's own origin, which connect-src names explicitly.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data:; "
    "media-src 'self' blob:; "
    "connect-src ipc: bryndlemar://localhost 'self' blob:; "
    "worker-src 'self'; "
    "object-src 'none'; "
    "frame-src 'none'; "
    "base-uri 'none'; "
    "form-action 'none'";

// Minisign public key of release signing (the key file's two lines, standard base64). Test builds
// trust the test key of tests/fixtures/updates instead, whose secret half signs test packages.
#ifdef BRYNDLEMAR_TEST_HOOKS
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTA5NDkzOTYzNkE2MTY3RApSV1I5RnFZMmxwT1VFT1lVcmlF"
    "a0xhV2w5UU4veEhzUWRIRjRCMm1QSVN4R2grY0ZjSHNWeG4yaAo=";
#else
// The adjacent literals join into one string with nothing between them, so the pieces must keep
// their order.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDE0RjVGQUYyRkExODFBOQpSV1NwZ2FFdnIxOVAwWE1OeERM"
    "WVRybU50UHVWVEtQcFc3cU1WQzRnbTVNSjBxdmVIZkYwdFhIRAo=";
#endif

// Accepts plain decimal digits only. "0" passes, while "", "01", "+1" and a value above 64 bits
// throw.
std::uint64_t parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) throw std::invalid_argument("bad version number");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so "1x" would read as 1
    // without the check on end.
    if (error != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("bad version number");
    return value;
}

}  // namespace

std::string SemanticVersion::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) text += "-" + pre_release;
    if (!build.empty()) text += "+" + build;
    return text;
}

SemanticVersion parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // Build text is cut off before the dash is looked for, because it may contain dashes itself.
    // "1.2.3-rc.1+a-b" gives build "a-b", then pre-release "rc.1", then "1.2.3".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    // A missing first dot is passed on as npos; searching from npos + 1 would wrap round to
    // position 0.
    auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) throw std::invalid_argument("not a semantic version");
    version.major = parse_number(text.substr(0, first));
    // In "1.20.3" the dots are at 1 and 4, so this takes 4 - 1 - 1 = 2 characters, "20".
    version.minor = parse_number(text.substr(first + 1, second - first - 1));
    version.patch = parse_number(text.substr(second + 1));
    return version;
}

AppContext build_app_context(AssetTable assets) {
    AppConfig config;
    config.product_name = "Bryndlemar";
    config.version = "1.0.0";
    config.identifier = "app.bryndlemar";
    // Fields left out here keep the defaults of WindowConfig, such as resizable and visible. The
    // label must stay equal to the pattern in CommandGrants::resolve, or the page's commands are
    // refused.
    config.windows.push_back(WindowConfig{
        .label = "main",
        .create_at_start = false,
        .url = "index.html",
        .title = "Bryndlemar",
        .width = 1200,
        .height = 800,
    });
    config.security.content_security_policy = std::string(kContentSecurityPolicy);
    // policy_with_sources returns the policy untouched for this directive. A hash added to
    // style-src would make browsers ignore its 'unsafe-inline'.
    config.security.unmodified_directives = {"style-src"};
    // The JSON library turns a list of pairs that start with a string into an object, which is why
    // installMode stands in double braces.
    config.plugins["updater"] = {
        {"endpoints", {"https://downloads.bryndlemar.app/desktop/latest.json"}},
        {"pubkey", kUpdaterPublicKey},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}},
    };

    // Copies the name and version out of config, so it must come before config is moved below.
    PackageInfo package{
        .name = config.product_name,
        .version = parse_semantic_version(config.version),
        .authors = "",
        .description = "Bryndlemar for desktop: read-only copy of a phone vault (BD-222 onward)",
        .package_name = "bryndlemar-desktop",
    };

    return AppContext{
        .config = std::move(config),
        .assets = std::move(assets),
        .window_icon = kWindowIcon,
        .package = std::move(package),
        .grants = CommandGrants::resolve(),
    };
}

}  // namespace config
