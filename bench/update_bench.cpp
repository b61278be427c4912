// Self-update: a check, download, verification and AppImage install of a 128 MiB release from a
// loopback HTTPS feed, against a plain download of the same bytes with the same client and a
// flushed write of them; and the minisign verification alone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "https_test_server.h"
#include "updates/pending.h"
#include "updates/http.h"
#include "updates/install.h"
#include "updates/minisign.h"

namespace {

using Clock = std::chrono::steady_clock;
// 128 shifted left by 20 bits is 134,217,728 bytes. The count divides evenly by 8, which lets main
// fill the buffer in whole 64-bit words with no tail left over.
constexpr std::size_t kPackageBytes = 128u << 20;
constexpr int kRounds = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on its own copy, so sorting leaves the caller's samples in the order of the rounds. With
// kRounds at 5 the index is 2, the true middle value; an even count would give the upper of the
// two middle ones. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GLib allocates the encoded text, so it is copied into a std::string first and then released with
// g_free.
std::string base64(const std::string& text) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string result(encoded);
    g_free(encoded);
    return result;
}

// Output is not captured; success means that the shell ran and the command exited with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: update_bench <scratch folder>\n");
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const auto package_file = scratch / "release.AppImage";
    {
        std::string bytes(kPackageBytes, '\0');
        // The fixed seed gives the same package on every run, and random words keep the data from
        // being compressible.
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        // The header goes over the random bytes before signing, so the signature covers it. It is
        // an ELF identification followed by the AppImage type 2 mark at offset 8. The length is
        // given as 11 because the text contains a zero byte, and the literals are split because
        // the E and A after a hex escape would be read as further hex digits.
        std::memcpy(bytes.data(), "\x7f" "ELF\x02\x01\x01\x00" "AI\x02", 11);
        // The temporary stream is flushed and closed at the end of this statement, before minisign
        // opens the file.
        std::ofstream(package_file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto key = scratch / "bench.key";
    const auto pub = scratch / "bench.pub";
    // -W makes a key without a password, so signing does not stop for a prompt, and -f lets a
    // second run in the same folder overwrite the old pair. Signing depends on the key, so it runs
    // only when generation succeeded.
    if (!run("minisign -G -W -f -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null") ||
        !run("minisign -S -s '" + key.string() + "' -m '" + package_file.string() + "' -t 'version:1.0.1' >/dev/null")) {
        std::fprintf(stderr, "update_bench: minisign failed\n");
        return 1;
    }
    // minisign was given no output name, so it put the signature beside the package with .minisig
    // added.
    const std::string signature = read_text(package_file.string() + ".minisig");
    const std::string package = read_text(package_file);

    testing_support::HttpsTestServer server(scratch / "ca.pem");
    server.route("/pkg", {.status = 200, .body = package, .headers = {}});
    // The feed offers 1.0.1 for the first AppImage platform key and points back at /pkg on this
    // server. The signature field carries the whole signature file in base64, not just its
    // signature line.
    server.route("/desktop/latest.json",
                 {.status = 200,
                  .body = nlohmann::json{{"version", "1.0.1"},
                                         {"platforms", {{host::updates::platform_keys(host::updates::PackageKind::AppImage)[0],
                                                         {{"url", server.url("/pkg")}, {"signature", base64(signature)}}}}}}
                              .dump(),
                  .headers = {}});
    const auto program = scratch / "Bryndlemar.AppImage";

    host::updates::UpdaterSettings settings;
    settings.endpoints = {server.url("/desktop/latest.json")};
    settings.pubkey = base64(read_text(pub));
    // Lower than the offered 1.0.1, and never changed by the loop, so each round has an update to
    // find.
    settings.running_version = "1.0.0";
    settings.installation = host::updates::Installation{host::updates::PackageKind::AppImage, program};
    settings.ca_file = server.ca_file().string();

    std::vector<double> baseline, update, verify;
    for (int round = 0; round < kRounds; ++round) {
        std::ofstream(program) << "old";
        // Baseline: the same client fetching the same bytes, written and flushed beside the program.
        auto start = Clock::now();
        auto plain = host::updates::https_get({.url = server.url("/pkg"), .headers = {}, .max_body = kPackageBytes + 1,
                                               .timeout_seconds = 0, .user_agent = "bench", .ca_file = settings.ca_file,
                                               .progress = {}});
        int fd = ::open((scratch / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        // The order matters: plain is tested before its body is read. The flush is inside the
        // timed span, so the baseline pays for reaching the disk and not just the page cache.
        if (!plain || fd < 0 || ::write(fd, plain->body.data(), plain->body.size()) != static_cast<ssize_t>(plain->body.size()) ||
            ::fsync(fd) != 0) {
            std::fprintf(stderr, "update_bench: the plain download failed\n");
            return 1;
        }
        ::close(fd);
        baseline.push_back(ms_since(start));

        // A fresh object for each round, made before the clock starts, carries the update from the
        // check to the install.
        host::updates::PendingUpdate pending;
        start = Clock::now();
        auto found = host::updates::check_for_update(pending, settings);
        auto installed = host::updates::install_pending_update(pending, settings);
        // The check has two layers, the call itself and the value inside it; both must be true,
        // and the install must succeed, or the round's time would be meaningless.
        if (!found || !*found || !installed) {
            std::fprintf(stderr, "update_bench: the update failed\n");
            return 1;
        }
        update.push_back(ms_since(start));

        // The key is parsed before the clock starts and the package is already in memory, so the
        // span below times verification without download or disk.
        auto parsed = host::updates::parse_public_key_setting(settings.pubkey);
        start = Clock::now();
        auto comment = host::updates::verify_minisign(
            *parsed, signature, std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
        verify.push_back(ms_since(start));
        if (!comment) return 1;
    }
    // Medians keep one slow round from moving the result. With medians of 400 ms for the baseline
    // and 500 ms for the update, this prints 1.25.
    std::printf("update: ratio %.2f (check, download, verify and install of a 128 MiB AppImage over plain download and flushed write)\n",
                median(update) / median(baseline));
    std::printf("update: ms %.1f (minisign verification of 128 MiB, prehashed)\n", median(verify));
    return 0;
}
