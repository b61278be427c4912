// Shared pieces of the updater's tests: a private folder, files in and out, and minisign key pairs
// and signatures made with the minisign program itself.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace updates_test {

// Each test's own folder.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("bd-update") {}
};

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(const std::string& text) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string result(encoded);
    g_free(encoded);
    return result;
}

// Runs a program and throws unless it exits with status 0.
inline void run(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& argument : argv) raw.push_back(const_cast<char*>(argument.c_str()));
    raw.push_back(nullptr);
    gchar* error_output = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, raw.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, &error_output, &status, &error) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        std::string why = error ? error->message : (error_output ? error_output : "");
        g_clear_error(&error);
        g_free(error_output);
        throw std::runtime_error(argv[0] + " failed: " + why);
    }
    g_free(error_output);
}

// A key pair made by `minisign -G`, without a password.
struct SigningKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static SigningKey generate(const std::filesystem::path& folder, const std::string& name) {
        SigningKey key{folder / (name + ".pub"), folder / (name + ".key")};
        run({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
        return key;
    }

    // The public key the way the updater settings hold it: the key file, base64.
    std::string setting() const { return base64(read_text(public_file)); }

    // The signature file's text for file (prehashed, or the legacy form).
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const {
        auto signature = file.string() + ".minisig";
        std::vector<std::string> argv{"minisign", "-S", "-s", secret_file.string(), "-m", file.string(), "-x", signature,
                                      "-t", trusted_comment};
        if (legacy) argv.push_back("-l");
        run(argv);
        return read_text(signature);
    }
};

}  // namespace updates_test
