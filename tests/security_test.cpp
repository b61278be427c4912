/*
 * Pins down four promises of the security code: which addresses count as the app's own, how ports
 * are read, what hardening does to a process, and how a folder tree is made private. The address
 * tests are pure calls on strings. Hardening changes the whole process for good, so it runs in a
 * child that reports through its exit code. The tree tests build real files with known modes in a
 * fresh temporary folder, call make_private_tree and read the modes back from disk.
 */
#include "system/security.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(IsAppUrl, OnlyTheAppSchemeOnLocalhost) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    // Scheme and host both have to match, whatever the port, path, query or letter case of the
    // scheme. The host is compared whole, so localhost.evil.com and an empty host are refused, and
    // so is a blob address that merely carries an allowed one inside it.
    const Case cases[] = {
        {"bryndlemar://localhost/", true},
        {"bryndlemar://localhost/index.html", true},
        {"bryndlemar://localhost:1234/a?b#c", true},
        {"bryndlemar://localhost/desktop/", true},
        {"BRYNDLEMAR://localhost/", true},
        {"bryndlemar://example/", false},
        {"bryndlemar://localhost.evil.com/", false},
        {"bryndlemar:///index.html", false},
        {"http://localhost/", false},
        {"https://localhost/", false},
        {"http://bryndlemar.localhost/", false},
        {"https://bryndlemar.localhost:8443/", false},
        {"https://example.com/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"blob:bryndlemar://localhost/0f3c", false},
        {"about:blank", false},
        {"mailto:x@y", false},
        {"javascript:alert(1)", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host::security::is_app_url(c.uri), c.allowed) << c.uri;
}

TEST(ParseUrl, DefaultPortsCountAsNone) {
    auto https = host::security::parse_url("https://example.com:443/x");
    ASSERT_TRUE(https);
    EXPECT_FALSE(https->port);
    auto other = host::security::parse_url("https://example.com:8443/x");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->port, 8443);
    // Port 80 is the default of http but not of this scheme, so it has to stay in the result.
    auto custom = host::security::parse_url("bryndlemar://localhost:80/");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->port, 80);
}

// Each case runs in a child: the settings are the whole process's.
TEST(HardenProcess, NoCoreDumpsAndPrivateFiles) {
    for (bool debuggable : {false, true}) {
        // The umask can only be read by setting it, so the call that installs 077 hands back the
        // mask that hardening left. The 022 set beforehand gives session_file_mask a known value
        // to report: the mask from before hardening, not the private one. The child exits with 0
        // only if every condition holds.
        EXPECT_EXIT(
            {
                ::umask(022);
                host::security::harden_process(debuggable);
                struct rlimit core {};
                ::getrlimit(RLIMIT_CORE, &core);
                const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
                const mode_t mask = ::umask(077);
                bool ok = core.rlim_cur == 0 && core.rlim_max == 0 && dumpable == (debuggable ? 1 : 0) && mask == 077 &&
                          host::security::session_file_mask() == 022;
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "debuggable " << debuggable;
    }
}

class PrivateTree : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bd-private-XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array and root_
        // is taken from it only afterwards.
        ASSERT_TRUE(::mkdtemp(pattern));
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The chmod gives the file exactly this mode; the mode at creation would depend on the umask
    // of the test run.
    static void write(const std::filesystem::path& file, mode_t mode) {
        std::ofstream(file) << "x";
        ::chmod(file.c_str(), mode);
    }
    // lstat reports a link itself rather than its target. The mask drops the file type and keeps
    // the set-id and sticky bits, so a stray one would fail the comparison.
    static mode_t mode_of(const std::filesystem::path& path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    std::filesystem::path root_;
};

// What the web view or an older version left readable to others becomes private; what links point
// to is left alone.
TEST_F(PrivateTree, TightensWhatIsThereWhoeverMadeIt) {
    const auto data = root_ / "share/app.bryndlemar";
    std::filesystem::create_directories(data / "webview/localstorage");
    ::chmod((root_ / "share").c_str(), 0755);
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "webview").c_str(), 0755);
    ::chmod((data / "webview/localstorage").c_str(), 0555);
    write(data / "webview/localstorage/origin.sqlite3", 0644);
    write(data / "sync-folders.json", 0664);
    write(root_ / "outside", 0644);
    std::filesystem::create_symlink(root_ / "outside", data / "link");

    ASSERT_TRUE(host::security::make_private_tree(data));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "webview"), 0700u);
    EXPECT_EQ(mode_of(data / "webview/localstorage"), 0700u);
    EXPECT_EQ(mode_of(data / "webview/localstorage/origin.sqlite3"), 0600u);
    EXPECT_EQ(mode_of(data / "sync-folders.json"), 0600u);
    EXPECT_EQ(mode_of(root_ / "outside"), 0644u) << "a link's target is not the program's";
    EXPECT_EQ(mode_of(root_ / "share"), 0755u) << "a parent that was there is not the program's";
}

// Both levels are missing here, so the parent comes out as 0700 too, unlike a parent that already
// existed. A path that is a regular file is refused.
TEST_F(PrivateTree, CreatesMissingFoldersPrivate) {
    const auto cache = root_ / "cache/app.bryndlemar";
    ASSERT_TRUE(host::security::make_private_tree(cache));
    EXPECT_EQ(mode_of(root_ / "cache"), 0700u);
    EXPECT_EQ(mode_of(cache), 0700u);
    write(root_ / "file", 0644);
    EXPECT_FALSE(host::security::make_private_tree(root_ / "file"));
}

}  // namespace
