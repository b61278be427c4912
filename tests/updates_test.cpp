// The updater against a release document and packages on a loopback HTTPS server with a test
// certificate authority, signed with the minisign program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include "https_test_server.h"
#include "updates/pending.h"
#include "updates_support.h"

using host::updates::PendingUpdate;
using host::updates::check_for_update;
using host::updates::install_pending_update;
using namespace host::updates;
using namespace updates_test;
using testing_support::HttpsReply;
using testing_support::HttpsTestServer;

namespace {

constexpr const char* kFeed = "/desktop/latest.json";

// The 16 bytes are the ELF magic with the AppImage type 2 mark "AI\x02" at offset 8. The length is
// passed because the header holds zero bytes, and the literals are split so that the E of "ELF"
// and the A of "AI" are not read as further digits of the hex escapes before them.
std::vector<std::uint8_t> appimage(const std::string& payload) {
    const std::string header("\x7f" "ELF\x02\x01\x01\x00" "AI\x02\x00\x00\x00\x00\x00", 16);
    const std::string whole = header + payload;
    return {whole.begin(), whole.end()};
}

// Copies by range, so the zero bytes of an AppImage header survive in the reply body.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Each test gets its own folder, server, installed program and PendingUpdate, while the two key
// pairs are made once for the suite. A test publishes a release, calls check(), which stores the
// release found in pending, and then install(), which takes it from there. Tests that need other
// settings call check_for_update and install_pending_update directly with a changed copy of
// settings().
class Updates : public ::testing::Test {
protected:
    // Only the public key of ours goes into settings(). A package signed by theirs therefore
    // carries a well-formed signature from a key the updater was not given.
    static void SetUpTestSuite() {
        keys = new TempDir;
        ours = new SigningKey(SigningKey::generate(keys->path(), "ours"));
        theirs = new SigningKey(SigningKey::generate(keys->path(), "theirs"));
    }
    static void TearDownTestSuite() {
        // The keys go before the folder they were generated in.
        delete ours;
        delete theirs;
        delete keys;
    }

    void SetUp() override {
        // The server puts its certificate authority in the test's folder, so ca.pem counts among
        // the files when a test looks for leftovers there.
        server = std::make_unique<HttpsTestServer>(folder.path() / "ca.pem");
        program = folder.path() / "Bryndlemar.AppImage";
        write_bytes(program, appimage("the old program"));
        // Set explicitly so that the mode does not depend on the umask; the install test expects
        // the same 0755 on the replacement.
        std::filesystem::permissions(program, std::filesystem::perms(0755));
    }

    // Builds a fresh value on each call, so a test can change its copy without affecting check()
    // or install(), which call this again. The server must exist first, because its address and
    // certificate file are read here.
    UpdaterSettings settings(PackageKind kind = PackageKind::AppImage) const {
        UpdaterSettings result;
        result.endpoints = {server->url(kFeed)};
        result.pubkey = ours->setting();
        // With this set, a good signature is not enough: the trusted comment must also name the
        // announced version, as the refusal cases below show.
        result.require_signed_version = true;
        result.running_version = "1.0.0";
        result.installation = Installation{kind, program};
        // Without this file the connection to the test server fails with Offline.
        result.ca_file = server->ca_file().string();
        return result;
    }

    // Serves package at /pkg/<name>, signed by signer with trusted_comment, in a release document
    // announcing version for this platform's AppImage.
    void publish(const std::string& version, const std::vector<std::uint8_t>& package,
                 const SigningKey& signer, const std::string& trusted_comment, const std::string& name = "app") {
        // The name serves twice, as the file in the folder and as the last part of the URL. The
        // file has to be written before sign() is called, since that takes a path, and the
        // signature ends up as one more file in the folder.
        auto file = folder.path() / name;
        write_bytes(file, package);
        auto signature = signer.sign(file, trusted_comment);
        server->route("/pkg/" + name, HttpsReply{.status = 200, .body = text(package), .headers = {}});
        // The document carries the signature base64-encoded. The entry goes under the first
        // platform key; the later fallback key has its own test.
        feed(version, {{platform_keys(PackageKind::AppImage)[0], {{"url", server->url("/pkg/" + name)}, {"signature", base64(signature)}}}});
    }

    // Replaces only the answer at kFeed. Called after publish(), it changes what is announced
    // while the package stays served, which is how tests pair a good package with a bad entry.
    void feed(const std::string& version, nlohmann::json platforms) {
        server->route(kFeed, HttpsReply{.status = 200,
                                        .body = nlohmann::json{{"version", version}, {"notes", "Fixes."}, {"platforms", platforms}}.dump(),
                                        .headers = {{"Content-Type", "application/json"}}});
    }

    // The outer expected tells whether the check worked, the inner optional whether it found a
    // newer version. "Nothing new" is thus a success holding nullopt.
    std::expected<std::optional<std::string>, UpdateError> check() { return check_for_update(pending, settings()); }
    std::expected<std::filesystem::path, UpdateError> install() { return install_pending_update(pending, settings()); }

    // The program's file is untouched and nothing was left beside it.
    void expect_program_untouched() {
        // Reading the whole file back also catches a partial overwrite. The names searched for
        // start with a dot before the program's name, so the program itself does not match.
        EXPECT_EQ(read_bytes(program), appimage("the old program"));
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".Bryndlemar.AppImage")) << entry.path();
        }
    }

    static inline TempDir* keys = nullptr;
    static inline SigningKey* ours = nullptr;
    static inline SigningKey* theirs = nullptr;
    // Declared before the server, so destroyed after it: the folder outlives the server that was
    // given a path inside it.
    TempDir folder;
    std::unique_ptr<HttpsTestServer> server;
    std::filesystem::path program;
    PendingUpdate pending;
};

TEST_F(Updates, ChecksTheFeedAndRemembersOnlyTheLastAnswer) {
    publish("1.0.1", appimage("new"), *ours, "version:1.0.1");
    auto found = check();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::optional<std::string>("1.0.1"));
    auto request = server->requests().at(0);
    EXPECT_EQ(request.path, kFeed);
    // Header names are looked up in lower case.
    EXPECT_EQ(request.headers["accept"], "application/json");
    // The version in the user agent is the running_version of settings(), not the one on offer.
    EXPECT_EQ(request.headers["user-agent"], "bryndlemar-desktop/1.0.0");

    // The running version again: nothing, and the release found before is forgotten.
    feed("1.0.0", {{platform_keys(PackageKind::AppImage)[0], {{"url", server->url("/pkg/app")}, {"signature", "x"}}}});
    // The signature "x" does no harm here, since an entry for a version that is not newer is not
    // judged by it.
    found = check();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::nullopt);
    // The same code as an install with no check before it, although /pkg/app is still served.
    EXPECT_EQ(install().error(), UpdateError::Failed);

    // A 204 has no document to parse, so it must count as "no update" before any JSON is read.
    server->route(kFeed, HttpsReply{.status = 204, .body = {}, .headers = {}});
    found = check();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::nullopt);
}

// Two codes are told apart: Offline for a body that is not JSON and for a redirect to plain http,
// Failed for error statuses, unusable documents and oversize ones.
TEST_F(Updates, ReducesEveryCheckFailureToItsCode) {
    const std::string key = platform_keys(PackageKind::AppImage)[0];
    // An entry complete enough to pass a check, so that each case below fails for the reason it
    // names.
    const nlohmann::json entry = {{"url", "https://127.0.0.1/pkg"}, {"signature", "c2ln"}};
    struct Case {
        const char* what;
        HttpsReply reply;
        UpdateError code;
    };
    auto document = [](nlohmann::json value) { return HttpsReply{.status = 200, .body = value.dump(), .headers = {}}; };
    // The oversize body is one byte over the limit and consists of spaces. That is not JSON
    // either, so its Failed, where "<html>" gives Offline, shows that the size decides before the
    // parser does.
    const Case cases[] = {
        {"server error", HttpsReply{.status = 500, .body = "oops", .headers = {}}, UpdateError::Failed},
        {"not found", HttpsReply{.status = 404, .body = "", .headers = {}}, UpdateError::Failed},
        {"not JSON", HttpsReply{.status = 200, .body = "<html>", .headers = {}}, UpdateError::Offline},
        {"no version", document({{"platforms", {{key, entry}}}}), UpdateError::Failed},
        {"version not semantic", document({{"version", "v1.0.1"}, {"platforms", {{key, entry}}}}), UpdateError::Failed},
        {"version a number", document({{"version", 2}, {"platforms", {{key, entry}}}}), UpdateError::Failed},
        {"no platforms", document({{"version", "1.0.1"}}), UpdateError::Failed},
        {"no entry for this platform", document({{"version", "1.0.1"}, {"platforms", {{"windows-x86_64", entry}}}}), UpdateError::Failed},
        {"only the Debian package", document({{"version", "1.0.1"}, {"platforms", {{platform_keys(PackageKind::Deb)[0], entry}}}}), UpdateError::Failed},
        {"package over http", document({{"version", "1.0.1"}, {"platforms", {{key, {{"url", "http://127.0.0.1/pkg"}, {"signature", "c2ln"}}}}}}), UpdateError::Failed},
        {"signature missing", document({{"version", "1.0.1"}, {"platforms", {{key, {{"url", "https://127.0.0.1/pkg"}}}}}}), UpdateError::Failed},
        {"document too large", HttpsReply{.status = 200, .body = std::string(kMaxDocumentBytes + 1, ' '), .headers = {}}, UpdateError::Failed},
        {"redirected to http", HttpsReply{.status = 302, .body = "", .headers = {{"Location", "http://127.0.0.1:1/"}}}, UpdateError::Offline},
    };
    // Fills pending with 1.0.1 before the failures start. The loop then replaces only the feed's
    // route, so the package is still there for the install at the end.
    publish("1.0.1", appimage("new"), *ours, "version:1.0.1");
    ASSERT_TRUE(check().has_value());
    for (const auto& c : cases) {
        server->route(kFeed, c.reply);
        auto found = check();
        ASSERT_FALSE(found.has_value()) << c.what;
        EXPECT_EQ(found.error(), c.code) << c.what;
    }
    // A failed check leaves the release found earlier in place.
    EXPECT_TRUE(install().has_value());
}

TEST_F(Updates, TakesTheFallbackKeyAndFollowsHttpsRedirects) {
    auto package = appimage("new");
    publish("1.2.0", package, *ours, "version:1.2.0");
    // publish() keeps its signature to itself, so the file it left in the folder is signed again
    // for the document built by hand here.
    auto signature = ours->sign(folder.path() / "app", "version:1.2.0");
    server->route("/moved", HttpsReply{.status = 200,
                                       .body = nlohmann::json{{"version", "1.2.0"},
                                                              {"platforms", {{"linux-x86_64", {{"url", server->url("/pkg/app")},
                                                                                               {"signature", base64(signature)}}}}}}
                                                   .dump(),
                                       .headers = {}});
    // Overwrites the document publish() put at the feed. The release can now be reached only
    // through the redirect, and only under the key "linux-x86_64".
    server->route(kFeed, HttpsReply{.status = 302, .body = "", .headers = {{"Location", server->url("/moved")}}});
    auto found = check();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::optional<std::string>("1.2.0"));
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(read_bytes(program), package);
}

// A newer release is published first, so a check that did get through would succeed instead of
// giving Offline.
TEST_F(Updates, ConnectionsThatFailAreOffline) {
    publish("1.0.1", appimage("new"), *ours, "version:1.0.1");
    // No certificate authority of ours: the server's certificate is not trusted.
    auto untrusted = settings();
    untrusted.ca_file.clear();
    EXPECT_EQ(check_for_update(pending, untrusted).error(), UpdateError::Offline);

    // A port nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one and getsockname reads it back. Closing the
    // socket leaves a port number with no listener behind it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    auto unreachable = settings();
    // sin_port is in network byte order and must be converted before it is printed into the URL.
    unreachable.endpoints = {"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + kFeed};
    EXPECT_EQ(check_for_update(pending, unreachable).error(), UpdateError::Offline);
}

// Failed rather than Offline marks the address itself as unusable, as opposed to a connection that
// was tried and did not work.
TEST_F(Updates, AnEndpointThatIsNotHttpsFailsBeforeAnyRequest) {
    // The first list is empty, so having no endpoint counts as a failure too. The others hold one
    // address each: plain http, https with no host in two forms, and another scheme.
    for (std::vector<std::string> endpoints :
         {std::vector<std::string>{}, {"http://127.0.0.1/desktop/latest.json"}, {"https://"}, {"https:///x"}, {"ftp://x/"}}) {
        auto bad = settings();
        bad.endpoints = endpoints;
        EXPECT_EQ(check_for_update(pending, bad).error(), UpdateError::Failed);
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Updates, InstallsTheVerifiedPackageInPlaceOfTheAppImage) {
    // With its header the package has 300,016 bytes. A TLS record carries at most 16,384, so the
    // body arrives in at least 19 records and must be put together in order.
    auto package = appimage(std::string(300'000, 'n'));
    // The version is the last of three tab-separated fields, so it has to be found by its
    // "version:" prefix and not by its position.
    publish("1.0.1", package, *ours, "timestamp:1700000000\tfile:Bryndlemar-1.0.1-x86_64.AppImage\tversion:1.0.1");
    ASSERT_TRUE(check().has_value());
    auto started = install();
    ASSERT_TRUE(started.has_value());
    // A successful install returns the path to start next, which for an AppImage is the replaced
    // file.
    EXPECT_EQ(*started, program);
    EXPECT_EQ(read_bytes(program), package);
    struct stat info{};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so those must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // An exact count catches a leftover under any name, where expect_program_untouched() looks for
    // one prefix only.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 4) << "ca.pem, app, its signature and the program";
    // The feed was asked first, so the last request is the package download.
    auto download = server->requests().back();
    EXPECT_EQ(download.path, "/pkg/app");
    EXPECT_EQ(download.headers["accept"], "application/octet-stream");
}

TEST_F(Updates, AnInstallNeedsACheckBeforeIt) {
    EXPECT_EQ(install().error(), UpdateError::Failed);

    publish("1.0.1", appimage("new"), *ours, "version:1.0.1");
    // The check reads only the document and succeeds; the missing package shows up in the install.
    // A 404 here gives Offline, while a 404 for the feed gives Failed.
    server->route("/pkg/app", HttpsReply{.status = 404, .body = "gone", .headers = {}});
    ASSERT_TRUE(check().has_value());
    EXPECT_EQ(install().error(), UpdateError::Offline);
    // The failed install used the release up.
    server->route("/pkg/app", HttpsReply{.status = 200, .body = text(appimage("new")), .headers = {}});
    // The package is available again, so this failure can come only from the emptied pending. The
    // check after it makes the next install work.
    EXPECT_EQ(install().error(), UpdateError::Failed);
    ASSERT_TRUE(check().has_value());
    EXPECT_TRUE(install().has_value());
}

// In each case the check succeeds, because signature and contents are examined during the install.
// Refused sets these apart from downloads that fail for other reasons.
TEST_F(Updates, RefusesPackagesItCannotVerifyAndLeavesTheProgramAlone) {
    const auto package = appimage("new");
    struct Case {
        const char* what;
        // Run at the start of its own round and not while the table is built, because each one
        // replaces the routes set by the one before.
        std::function<void()> publish;
    };
    const Case cases[] = {
        {"another key", [&] { publish("1.0.1", package, *theirs, "version:1.0.1"); }},
        {"no version in the trusted comment", [&] { publish("1.0.1", package, *ours, "timestamp:1700000000\tfile:app"); }},
        {"another version in the trusted comment", [&] { publish("1.0.1", package, *ours, "version:1.0.2"); }},
        {"not an AppImage", [&] { publish("1.0.1", std::vector<std::uint8_t>(1000, 'x'), *ours, "version:1.0.1"); }},
        {"signature not base64",
         [&] {
             // Makes the package route good first, then swaps in a document with a broken
             // signature, leaving the signature as the only fault.
             publish("1.0.1", package, *ours, "version:1.0.1");
             feed("1.0.1", {{platform_keys(PackageKind::AppImage)[0], {{"url", server->url("/pkg/app")}, {"signature", "%%%"}}}});
         }},
        {"signature not text",
         [&] {
             publish("1.0.1", package, *ours, "version:1.0.1");
             feed("1.0.1", {{platform_keys(PackageKind::AppImage)[0], {{"url", server->url("/pkg/app")}, {"signature", "/w=="}}}});
         }},
        {"package changed after signing",
         [&] {
             // "nex" has the same length as "new", so a size comparison could not notice the
             // change; only checking the signature over the contents does.
             publish("1.0.1", package, *ours, "version:1.0.1");
             server->route("/pkg/app", HttpsReply{.status = 200, .body = text(appimage("nex")), .headers = {}});
         }},
    };
    for (const auto& c : cases) {
        c.publish();
        ASSERT_TRUE(check().has_value()) << c.what;
        auto installed = install();
        ASSERT_FALSE(installed.has_value()) << c.what;
        EXPECT_EQ(installed.error(), UpdateError::Refused) << c.what;
        expect_program_untouched();
    }
}

TEST_F(Updates, RefusesOversizePackagesUnwritten) {
    publish("1.0.1", appimage(std::string(2000, 'n')), *ours, "version:1.0.1");
    auto small = settings();
    // The package has 2,016 bytes with its header, about twice this limit. The limit is given to
    // the install alone; check() uses the default settings.
    small.max_package_bytes = 1000;
    // With a length in the reply the excess is known at once. When the end of the connection marks
    // the end of the body, it can be found only by counting what arrives.
    for (bool close_delimited : {false, true}) {
        server->route("/pkg/app", HttpsReply{.status = 200, .body = text(appimage(std::string(2000, 'n'))), .headers = {},
                                             .close_delimited = close_delimited});
        // Needed in each round, since the failed install before it used the release up.
        ASSERT_TRUE(check().has_value());
        EXPECT_EQ(install_pending_update(pending, small).error(), UpdateError::Failed) << close_delimited;
        expect_program_untouched();
    }
    // Announced larger than the limit: refused before a byte of it arrives.
    server->route("/pkg/app", HttpsReply{.status = 200, .body = {}, .headers = {}, .announce_length = 600LL << 20});
    // 600 << 20 is 629,145,600 bytes, which is over the default limit that install() uses.
    ASSERT_TRUE(check().has_value());
    EXPECT_EQ(install().error(), UpdateError::Failed);
    expect_program_untouched();
}

TEST_F(Updates, GivesUpOnADownloadThatTricklesOrNeverEndsAndOnAPlainRedirect) {
    using std::chrono::milliseconds;
    // Large enough to outlast the limits below. 16 bytes every 100 ms is about 160 bytes a second,
    // against 32,768 wanted per one-second window. 64 KiB every 20 ms needs 65 pieces, about 1.3
    // s, against a deadline of 500 ms; its minimum of one byte per window keeps the window rule
    // out of that case.
    const auto package = appimage(std::string(4 << 20, 'n'));
    publish("1.0.1", package, *ours, "version:1.0.1");
    struct Case {
        const char* what;
        HttpsReply reply;
        // In order: the bytes wanted per window, the window's length, and the deadline for the
        // whole download.
        ProgressLimits limits;
    };
    const Case cases[] = {
        {"16 bytes every 100 ms", HttpsReply{.status = 200, .body = text(package), .headers = {}, .trickle_bytes = 16, .trickle_interval_ms = 100},
         {32 * 1024, milliseconds(1000), milliseconds(60'000)}},
        {"steady, but longer than the deadline",
         HttpsReply{.status = 200, .body = text(package), .headers = {}, .trickle_bytes = 64 * 1024, .trickle_interval_ms = 20},
         {1, milliseconds(1000), milliseconds(500)}},
        {"redirected to http", HttpsReply{.status = 302, .body = "", .headers = {{"Location", "http://127.0.0.1:1/pkg"}}}, kPackageProgress},
    };
    for (const auto& c : cases) {
        server->route("/pkg/app", c.reply);
        auto limited = settings();
        limited.download_progress = c.limits;
        ASSERT_TRUE(check().has_value()) << c.what;
        // A package redirected to http gives Failed, unlike the feed, where the same redirect
        // gives Offline.
        EXPECT_EQ(install_pending_update(pending, limited).error(), UpdateError::Failed) << c.what;
        expect_program_untouched();
    }
}

// The watch is handed its times, so 100 seconds of download are played through without waiting.
TEST(ProgressWatch, WantsRealProgressInEveryWindowAndAnEnd) {
    using std::chrono::milliseconds;
    // At least 1,000 bytes in each 10 s window, and an end before 100 s.
    const ProgressLimits limits{1000, milliseconds(10'000), milliseconds(100'000)};
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::uint64_t>> seen;  // (ms since the start, bytes received by then)
        bool last_keeps_up;                               // every earlier one keeps up
    };
    // Counts are running totals, not amounts per step: steady(10'000, 1'000, 10) runs from (1000,
    // 10) to (10000, 100), which is 900 bytes short when the first window ends.
    auto steady = [](int until_ms, int every_ms, std::uint64_t per_step) {
        std::vector<std::pair<int, std::uint64_t>> seen;
        for (int at = every_ms; at <= until_ms; at += every_ms) seen.emplace_back(at, per_step * static_cast<std::uint64_t>(at / every_ms));
        return seen;
    };
    auto then = [](std::vector<std::pair<int, std::uint64_t>> seen, int at, std::uint64_t received) {
        seen.emplace_back(at, received);
        return seen;
    };
    // A window starts anew once the limit is reached. After 5,000 bytes at 1,000 ms, silence is
    // still fine at 10,500 ms, 9.5 s later, but not at 11,700 ms, 10.7 s later. 999 bytes at 1,000
    // ms start no new window, so that case fails at 10,000 ms. Both bounds are inclusive: exactly
    // 10,000 ms of silence fails, and so does reaching exactly 100,000 ms.
    const Case cases[] = {
        {"steady for most of the deadline", steady(99'000, 500, 100), true},
        {"nothing yet, short of a window", {{9'900, 0}}, true},
        {"nothing for a whole window", {{5'000, 0}, {10'000, 0}}, false},
        {"a trickle", steady(10'000, 1'000, 10), false},
        {"a burst, then silence for a window", then({{1'000, 5'000}, {6'000, 5'000}}, 11'700, 5'000), false},
        {"a burst, then silence short of a window", then({{1'000, 5'000}, {6'000, 5'000}}, 10'500, 5'000), true},
        {"bursts of the limit, each within a window of the last", then(then({{1'000, 1'000}}, 10'500, 2'000), 20'000, 3'000), true},
        {"under the limit in a window", then({{1'000, 999}}, 10'000, 999), false},
        {"steady past the deadline", steady(100'000, 500, 100), false},
    };
    for (const auto& c : cases) {
        // Any start would do, since the samples are offsets from it.
        const ProgressWatch::Clock::time_point start{};
        ProgressWatch watch(limits, start);
        for (std::size_t i = 0; i < c.seen.size(); ++i) {
            const bool keeps_up = watch.keeps_up(c.seen[i].second, start + milliseconds(c.seen[i].first));
            // Samples before the last must keep up, so a watch that gives up too early fails here
            // as well as one that gives up too late.
            EXPECT_EQ(keeps_up, i + 1 < c.seen.size() || c.last_keeps_up) << c.what << " at " << c.seen[i].first << " ms";
        }
    }
}

TEST_F(Updates, InstallsADebianPackageThroughThePrivilegePrompt) {
    std::vector<std::uint8_t> deb;
    // The start of a Debian package: the ar magic, then the member debian-binary with its four
    // bytes "2.0\n". No more is needed, because dpkg is not run.
    for (char c : std::string_view("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n")) deb.push_back(c);
    auto file = folder.path() / "deb";
    write_bytes(file, deb);
    auto signature = ours->sign(file, "version:1.0.1");
    server->route("/pkg/deb", HttpsReply{.status = 200, .body = text(deb), .headers = {}});
    feed("1.0.1", {{platform_keys(PackageKind::Deb)[0], {{"url", server->url("/pkg/deb")}, {"signature", base64(signature)}}}});

    // pkexec exits with 126 when the user dismisses the authentication dialog, so the loop covers
    // an accepted and a declined prompt.
    for (int status : {0, 126}) {
        std::vector<std::string> seen;
        std::filesystem::path package;
        auto deb_settings = settings(PackageKind::Deb);
        // The install must hand this path back, although the file it writes is the package and not
        // the program.
        deb_settings.installation->program = "/usr/bin/bryndlemar-desktop";
        // Records the command instead of running it. The package and its folder are examined in
        // here because both are gone once the install returns.
        deb_settings.run_privileged = [&](const std::vector<std::string>& argv) -> std::optional<int> {
            seen = argv;
            package = argv.back();
            EXPECT_EQ(read_bytes(package), deb);
            struct stat info{};
            EXPECT_EQ(::stat(package.parent_path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder only this user can open";
            return status;
        };
        ASSERT_TRUE(check_for_update(pending, deb_settings).has_value());
        auto installed = install_pending_update(pending, deb_settings);
        // Also catches a callback that was not called, which leaves seen empty, before the
        // elements are indexed.
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0], "/usr/bin/pkexec");
        EXPECT_EQ(seen[1], "/usr/bin/dpkg");
        EXPECT_EQ(seen[2], "-i");
        // Holds for the declined prompt too: the folder must go whatever the exit status.
        EXPECT_FALSE(std::filesystem::exists(package.parent_path())) << "removed afterwards";
        if (status == 0) {
            ASSERT_TRUE(installed.has_value());
            EXPECT_EQ(*installed, "/usr/bin/bryndlemar-desktop");
        } else {
            EXPECT_EQ(installed.error(), UpdateError::Failed);
        }
    }
    expect_program_untouched();
}

}  // namespace

namespace {

TEST(UpdateInstallation, TellsHowTheRunningCopyWasInstalled) {
    TempDir folder;
    const auto listed = folder.path() / "listed.list";
    const auto unlisted = folder.path() / "other.list";
    std::ofstream(listed) << "/.\n/usr\n/usr/bin\n/usr/bin/bryndlemar-desktop\n/usr/share/applications/app.bryndlemar.desktop\n";
    // The program's path is only the beginning of this longer line, so a substring search would
    // match wrongly; whole lines have to be compared.
    std::ofstream(unlisted) << "/usr/bin/bryndlemar-desktop-old\n";
    struct Case {
        const char* what;
        // The value of $APPIMAGE, null when it is unset.
        const char* appimage;
        const char* program;
        std::filesystem::path list;
        std::optional<PackageKind> kind;
        const char* started;
    };
    // An absolute $APPIMAGE wins over the program's own path. A relative or empty one is ignored,
    // and the dpkg list decides. Linux adds " (deleted)" to the path of a running program whose
    // file was replaced, so the suffix must come off before the lookup and from the result.
    const Case cases[] = {
        {"an AppImage", "/home/u/Bryndlemar.AppImage", "/tmp/.mount_Bryn/usr/bin/bryndlemar-desktop", listed, PackageKind::AppImage,
         "/home/u/Bryndlemar.AppImage"},
        {"the package's program", nullptr, "/usr/bin/bryndlemar-desktop", listed, PackageKind::Deb, "/usr/bin/bryndlemar-desktop"},
        {"the package's program, replaced by dpkg", nullptr, "/usr/bin/bryndlemar-desktop (deleted)", listed, PackageKind::Deb,
         "/usr/bin/bryndlemar-desktop"},
        {"a relative $APPIMAGE", "Bryndlemar.AppImage", "/usr/bin/bryndlemar-desktop", listed, PackageKind::Deb,
         "/usr/bin/bryndlemar-desktop"},
        {"no dpkg list", "", "/usr/bin/bryndlemar-desktop", folder.path() / "none.list", std::nullopt, nullptr},
        {"a list without the program", nullptr, "/usr/bin/bryndlemar-desktop", unlisted, std::nullopt, nullptr},
        {"a build from source", nullptr, "/home/u/src/build/release/bryndlemar-desktop", listed, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto found = detect_installation(c.appimage, c.program, c.list);
        ASSERT_EQ(found.has_value(), c.kind.has_value()) << c.what;
        // Leaves before started is compared, which is null in the cases without an installation.
        if (!found) continue;
        EXPECT_EQ(found->kind, *c.kind) << c.what;
        EXPECT_EQ(found->program, c.started) << c.what;
    }
}

}  // namespace
