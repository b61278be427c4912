// Opening below a folder: what each path reaches, through the kernel's confined lookup and through
// the component walk used where the kernel lacks it. Both must agree on every case.
#include "store/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "store_support.h"

namespace {

namespace fs = std::filesystem;
using store_test::write_file;

using Opener = std::function<std::expected<store::UniqueFd, int>(int, std::string_view, int)>;

// One implementation under test. The name goes into the failure trace, since both run through the
// same assertions.
struct Way {
    const char* name;
    Opener open;
};

// Both functions have the same signature, so a test loops over this list, and a case added once is
// checked against both.
const std::vector<Way>& ways() {
    static const std::vector<Way> all{{"openat2", store::open_beneath}, {"walk", store::open_beneath_walk}};
    return all;
}

// Reads to the end of the file. A read error also ends the loop, so it shows up as missing text in
// the comparison.
std::string read_fd(int fd) {
    std::string text;
    char piece[256];
    ssize_t got;
    while ((got = ::read(fd, piece, sizeof piece)) > 0) text.append(piece, static_cast<std::size_t>(got));
    return text;
}

class OpenBeneathTest : public testing::Test {
protected:
    // The folder and "outside" are siblings, so a single step up from the folder is enough to
    // leave it. A relative link target starts from the directory that holds the link, which is why
    // the links in sub need one more "..".
    void SetUp() override {
        fs::create_directories(folder() / "sub" / "deeper");
        fs::create_directories(temp_.path() / "outside");
        write_file(folder() / "a.txt", "in a");
        write_file(folder() / "sub" / "b.txt", "in b");
        write_file(folder() / "sub" / "deeper" / "c.txt", "in c");
        write_file(temp_.path() / "outside" / "secret.txt", "secret");
        fs::create_symlink("sub/b.txt", folder() / "link_in");
        fs::create_symlink("sub", folder() / "link_dir_in");
        fs::create_symlink("../a.txt", folder() / "sub" / "up");
        // From sub/deeper this goes up to sub, down to deeper, up to sub again and then to b.txt.
        // It climbs twice but never above the folder, so it must open.
        fs::create_symlink("../deeper/../b.txt", folder() / "sub" / "deeper" / "zigzag");
        fs::create_symlink("../outside/secret.txt", folder() / "link_out");
        fs::create_symlink("../../outside/secret.txt", folder() / "sub" / "link_out_deep");
        fs::create_symlink("../outside", folder() / "link_dir_out");
        fs::create_symlink(temp_.path() / "outside" / "secret.txt", folder() / "link_abs_out");
        fs::create_symlink(folder() / "a.txt", folder() / "link_abs_in");
        // The target is absolute, and /proc/self/fd entries are links that the kernel resolves to
        // an open file rather than by path.
        fs::create_symlink("/proc/self/fd/0", folder() / "link_magic");
        // The link names itself, so following it can't end, and the lookup must give up with
        // ELOOP.
        fs::create_symlink("loop", folder() / "loop");
        ASSERT_EQ(::mkfifo((folder() / "fifo").c_str(), 0600), 0);
        // O_PATH gives a handle that serves only as a starting point for lookups; the folder's
        // contents can't be read through it.
        folder_fd_ = store::UniqueFd(::open(folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_fd_);
    }

    fs::path folder() const { return temp_.path() / "folder"; }

    store_test::TempDir temp_;
    // Declared after temp_, so it is destroyed first and the descriptor is closed before the
    // temporary folder's object goes.
    store::UniqueFd folder_fd_;
};

TEST_F(OpenBeneathTest, FilesInsideOpenAndNothingOutsideDoes) {
    struct Case {
        std::string path;
        int error;             // 0: opens
        std::string content;   // what it reads, when it opens
    };
    // EXDEV marks a path that would leave the folder. "sub/../../outside/secret.txt" goes down one
    // and up two, so the second ".." is refused. In the last case the explicit length of 31 keeps
    // the zero byte and what follows it; cut at the zero, the path would be a.txt and would open,
    // but ENOENT is expected.
    const std::vector<Case> cases{
        {"a.txt", 0, "in a"},
        {"sub/deeper/c.txt", 0, "in c"},
        {"sub//deeper/./c.txt", 0, "in c"},
        {"link_in", 0, "in b"},
        {"link_dir_in/b.txt", 0, "in b"},
        {"sub/up", 0, "in a"},
        {"sub/deeper/zigzag", 0, "in b"},
        {"link_out", EXDEV, ""},
        {"sub/link_out_deep", EXDEV, ""},
        {"link_dir_out/secret.txt", EXDEV, ""},
        {"link_abs_out", EXDEV, ""},
        {"link_abs_in", EXDEV, ""},  // an absolute target is refused even when it points inside
        {"link_magic", EXDEV, ""},
        {"../outside/secret.txt", EXDEV, ""},
        {"sub/../../outside/secret.txt", EXDEV, ""},
        {"/etc/hostname", EXDEV, ""},
        {"loop", ELOOP, ""},
        {"missing", ENOENT, ""},
        {"a.txt/x", ENOTDIR, ""},
        {std::string("a.txt\0/../../outside/secret.txt", 31), ENOENT, ""},
    };
    for (const Way& way : ways()) {
        for (const Case& c : cases) {
            // The trace names the way and the path, since the assertions below are shared by all
            // the combinations.
            SCOPED_TRACE(std::string(way.name) + " " + c.path);
            auto opened = way.open(folder_fd_.get(), c.path, O_RDONLY);
            if (c.error != 0) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error(), c.error) << std::strerror(opened.error());
            } else {
                ASSERT_TRUE(opened) << std::strerror(opened.error());
                EXPECT_EQ(read_fd(opened->get()), c.content);
            }
        }
    }
}

TEST_F(OpenBeneathTest, FoldersAndSpecialFiles) {
    struct stat folder_info {};
    ASSERT_EQ(::stat(folder().c_str(), &folder_info), 0);
    for (const Way& way : ways()) {
        SCOPED_TRACE(way.name);
        // Paths that come back to the folder are allowed, as is the empty path. In link_dir_in/..
        // the link is followed first and the step up is taken from sub, so it ends at the folder.
        for (std::string path : {"", ".", "sub/..", "link_dir_in/.."}) {
            auto self = way.open(folder_fd_.get(), path, O_RDONLY | O_DIRECTORY);
            ASSERT_TRUE(self) << path;
            struct stat info {};
            ASSERT_EQ(::fstat(self->get(), &info), 0);
            // Equal inode numbers show that it is the same directory, whichever path led there.
            EXPECT_EQ(info.st_ino, folder_info.st_ino) << path << " is the folder itself";
        }
        // O_DIRECTORY on a regular file gives ENOTDIR. The link on the next line does lead to a
        // directory, but outside, so the refusal must be EXDEV.
        EXPECT_EQ(way.open(folder_fd_.get(), "a.txt", O_RDONLY | O_DIRECTORY).error(), ENOTDIR);
        EXPECT_EQ(way.open(folder_fd_.get(), "link_dir_out", O_RDONLY | O_DIRECTORY).error(), EXDEV);

        // A FIFO opens at once without a writer, read-only and non-blocking, so nothing waits on it.
        auto fifo = way.open(folder_fd_.get(), "fifo", O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(fifo);
        struct stat info {};
        ASSERT_EQ(::fstat(fifo->get(), &info), 0);
        // The open itself accepts a FIFO, so a caller that wants only regular files has to check
        // the type with fstat.
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        auto probe = way.open(folder_fd_.get(), "link_in", O_PATH);
        ASSERT_TRUE(probe);
        // fstat works on an O_PATH descriptor, so a file's type can be learned without opening it
        // for reading.
        ASSERT_EQ(::fstat(probe->get(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << "O_PATH follows a link inside to its file";
    }
}

}  // namespace
