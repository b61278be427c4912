// The signed updater: asks the release document whether a newer release exists for this platform
// and package kind, downloads it, verifies its minisign signature and installs it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/http.h"
#include "updates/install.h"
#include "updates/version.h"

namespace host::updates {

// Every failure is one of these three, by its kind.
enum class UpdateError { Offline, Refused, Failed };
std::string_view error_code(UpdateError error);

// Larger packages are refused unread: nothing we publish comes near it.
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

struct UpdaterSettings {
    std::vector<std::string> endpoints;     // the first one is asked
    std::string pubkey;                     // a minisign public key file, base64
    bool require_signed_version = true;     // the trusted comment must name the announced version
    std::string running_version;
    std::optional<Installation> installation;
    CommandRunner run_privileged;           // starts pkexec for a Debian package
    std::size_t max_package_bytes = kMaxPackageBytes;
    ProgressLimits download_progress = kPackageProgress;
#ifdef BRYNDLEMAR_TEST_HOOKS
    std::string ca_file;                    // test builds: the loopback feed's certificate authority
#endif
};

// One release for this platform: its version and where and how to fetch it.
struct Update {
    std::string version;  // canonical form
    std::string url;
    std::string signature;
    Headers headers;
};

class Updater {
public:
    // Fails when no endpoint is set or it is not an https address.
    static std::expected<Updater, UpdateError> build(UpdaterSettings settings);

    // The release for this platform when it is newer than the running version, else nothing.
    std::expected<std::optional<Update>, UpdateError> check() const;

    // The package's bytes, held in memory up to kMaxPackageBytes; a download that breaks the
    // progress limits fails.
    std::expected<std::vector<std::uint8_t>, UpdateError> download(const Update& update) const;

    // Signature, signed version and package format of exactly these bytes.
    std::expected<void, UpdateError> verify(const Update& update, std::span<const std::uint8_t> package) const;

    // Installs verified bytes the way the running copy was installed; gives the program to start.
    std::expected<std::filesystem::path, UpdateError> install(std::span<const std::uint8_t> package) const;

private:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
    HttpRequest request(std::string url, std::size_t limit) const;

    UpdaterSettings settings_;
};

}  // namespace host::updates
