/*
 * Checks the reading of minisign keys and signatures and of the version held in a signature's
 * trusted comment. The keys and signatures come from the minisign program at run time, so the
 * checks run against its own output and not against stored samples. One set-up makes a folder, two
 * key pairs and a package that the fixture's tests share. Refusals are tested by taking a good
 * signature apart into lines, changing one part and joining it again. The version field is tested
 * on plain strings, without keys or files.
 */
#include <gtest/gtest.h>

#include "updates/minisign.h"
#include "updates_support.h"

#include <algorithm>
#include <sstream>

using host::updates::parse_public_key_setting;
using host::updates::signed_version;
using host::updates::verify_minisign;
using namespace updates_test;

namespace {

// The members are static because making a key pair runs a separate process, so it is done once for
// the suite. Tests share the package on disk and must change only copies of its bytes, as data()
// returns.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder comes first, since both key pairs and the package are written into it.
        folder = new TempDir;
        ours = new SigningKey(SigningKey::generate(folder->path(), "ours"));
        theirs = new SigningKey(SigningKey::generate(folder->path(), "theirs"));
        package = folder->path() / "package";
        write_bytes(package, std::vector<std::uint8_t>(100'000, 0x5a));
    }
    static void TearDownTestSuite() {
        delete ours;
        delete theirs;
        delete folder;
    }

    static host::updates::MinisignKey key(const SigningKey& signer) {
        auto parsed = parse_public_key_setting(signer.setting());
        EXPECT_TRUE(parsed.has_value());
        return *parsed;
    }

    static std::vector<std::uint8_t> data() { return read_bytes(package); }

    // A final newline gives no extra empty entry, so "a\nb\n" becomes two lines.
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> result;
        std::string line;
        std::istringstream in(text);
        while (std::getline(in, line)) result.push_back(line);
        return result;
    }

    static inline TempDir* folder = nullptr;
    static inline SigningKey* ours = nullptr;
    static inline SigningKey* theirs = nullptr;
    static inline std::filesystem::path package;
};

TEST_F(Minisign, AcceptsBothSignatureFormsAndGivesTheTrustedComment) {
    for (bool legacy : {false, true}) {
        // The comment is passed without the "trusted comment: " prefix that the signature file
        // puts before it, and must come back equally bare, tabs included.
        auto signature = ours->sign(package, "timestamp:1700000000\tfile:package\tversion:1.0.1", legacy);
        auto comment = verify_minisign(key(*ours), signature, data());
        ASSERT_TRUE(comment.has_value()) << comment.error();
        EXPECT_EQ(*comment, "timestamp:1700000000\tfile:package\tversion:1.0.1");
    }
}

TEST_F(Minisign, RefusesWhatTheKeyDidNotSign) {
    const std::string good = ours->sign(package, "version:1.0.1");
    auto lines = lines_of(good);
    ASSERT_EQ(lines.size(), 4u);
    auto join = [](std::vector<std::string> parts) {
        std::string text;
        for (auto& part : parts) text += part + "\n";
        return text;
    };

    auto changed = data();
    // Flips one bit, 0x5a to 0x5b, and keeps the length, so only the content can give the change
    // away.
    changed[50'000] ^= 1;
    // A changed trusted comment keeps the package's signature valid; only the global one catches it.
    auto other_comment = lines;
    other_comment[2] = "trusted comment: version:9.9.9";
    auto other_global = lines;
    other_global[3] = lines_of(theirs->sign(package, "version:1.0.1"))[3];
    // Their key under our key id: the id matches, the signature cannot.
    auto impostor = key(*theirs);
    impostor.key_id = key(*ours).key_id;

    struct Case {
        const char* what;
        host::updates::MinisignKey key;
        std::string signature;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"changed package", key(*ours), good, changed},
        {"another key", key(*ours), theirs->sign(package, "version:1.0.1"), data()},
        {"our signature, their key", key(*theirs), good, data()},
        {"their key under our key id", impostor, good, data()},
        {"changed trusted comment", key(*ours), join(other_comment), data()},
        {"another global signature", key(*ours), join(other_global), data()},
        {"no global signature", key(*ours), join({lines[0], lines[1], lines[2]}), data()},
        {"not a signature file", key(*ours), "hello\n", data()},
        {"signature line not base64", key(*ours), join({lines[0], "!!!!", lines[2], lines[3]}), data()},
        {"untrusted comment missing", key(*ours), join({lines[1], lines[1], lines[2], lines[3]}), data()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_minisign(c.key, c.signature, c.bytes).has_value()) << c.what;
    }
    // The unchanged lines, split and joined again, still verify, so the refusals above come from
    // the edits and not from the rebuilding.
    EXPECT_TRUE(verify_minisign(key(*ours), join(lines), data()).has_value());
}

TEST_F(Minisign, ReadsTheSettingsPublicKeyForm) {
    auto parsed = parse_public_key_setting(ours->setting());
    ASSERT_TRUE(parsed.has_value());
    // The key id shown in the file's comment is the little-endian reading of the id bytes, written
    // as a number: without leading zeros.
    std::string comment = read_text(ours->public_file).substr(0, read_text(ours->public_file).find('\n'));
    // Eight bytes as two hex digits each, plus the terminating null: 17.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%02X%02X%02X%02X%02X%02X%02X%02X", parsed->key_id[7], parsed->key_id[6],
                  parsed->key_id[5], parsed->key_id[4], parsed->key_id[3], parsed->key_id[2], parsed->key_id[1],
                  parsed->key_id[0]);
    std::string shown = digits;
    // "00A1..." loses two characters. For all zeros the search finds nothing, and the limit of
    // size - 1 keeps a single "0".
    shown.erase(0, std::min(shown.find_first_not_of('0'), shown.size() - 1));
    // The leading space makes the whole number count: without it, "A1" would also match a comment
    // ending in "0A1".
    EXPECT_TRUE(comment.ends_with(" " + shown)) << comment;

    // In turn: not base64, base64 of text without a key, a key file cut off after 60 characters,
    // and a key line that is valid base64 but holds only two bytes.
    for (const std::string& bad : {std::string("not base64!"), base64("no key here\n"), base64(read_text(ours->public_file).substr(0, 60)),
                                   base64("untrusted comment: x\nRWQ=\n")}) {
        EXPECT_FALSE(parse_public_key_setting(bad).has_value()) << bad;
    }
}

TEST(SignedVersion, TakesTheOneVersionField) {
    struct Case {
        const char* comment;
        const char* version;  // null: refused
    };
    // Fields may be parted by tabs or spaces. A repeated field is refused even when both values
    // agree, and the name must match from the field's start, so "myversion:" doesn't count.
    const Case cases[] = {
        {"version:1.0.1", "1.0.1"},
        {"timestamp:1700000000\tfile:Bryndlemar.AppImage\tversion:1.0.1-rc.2", "1.0.1-rc.2"},
        {"timestamp:1 version:2.0.0 file:x", "2.0.0"},
        {"timestamp:1700000000\tfile:Bryndlemar.AppImage", nullptr},
        {"", nullptr},
        {"version:", nullptr},
        {"version:1.0.1 version:1.0.1", nullptr},
        {"myversion:1.0.1", nullptr},
    };
    for (const auto& [comment, version] : cases) {
        auto found = signed_version(comment);
        if (version) {
            ASSERT_TRUE(found.has_value()) << comment;
            EXPECT_EQ(*found, version);
        } else {
            EXPECT_FALSE(found.has_value()) << comment;
        }
    }
}

}  // namespace
