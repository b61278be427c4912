/*
 * Checks how a chosen backup file is registered, read in pieces, deleted and forgotten through a
 * store::PickedFile, using real files in a temporary folder. Registering a path records what the
 * file was at that moment, and later reads and deletes refuse a file that no longer matches. A
 * handed-over file can wait beside the picked one, and asking for the info is what brings it
 * forward. Refused calls leave the earlier choice standing, so the order of calls inside a test
 * matters.
 */
#include "store/picked_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

namespace fs = std::filesystem;

namespace {

class PickedFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two runs at the same time apart. Tests inside one process share the
        // name, so TearDown has to empty it between them.
        dir_ = fs::temp_directory_path() / ("bd-picked-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        auto path = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static std::vector<std::uint8_t> pattern(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        // The i / 251 term breaks the 256-byte repeat that i * 31 alone would have: byte 0 is 0,
        // but byte 256 is 0 + 1 = 1. A piece read from the wrong offset therefore shows up in the
        // comparison.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
        return bytes;
    }

    fs::path dir_;
    store::PickedFile picked_;
};

TEST_F(PickedFileTest, PiecesJoinToTheFile) {
    const auto bytes = pattern(2'500'000);
    auto path = write("vault.bryndlemar", bytes);
    auto info = picked_.register_file(path);
    ASSERT_TRUE(info);
    // The folder is just the last component of the parent path, not the full path.
    EXPECT_EQ(info->to_json().dump(), R"({"name":"vault.bryndlemar","folder":")" + dir_.filename().string() + R"(","size":2500000})");

    std::vector<std::uint8_t> joined;
    // 2,500,000 bytes take three reads: two of 1,048,576 and a last one that asks for as much but
    // gets the remaining 402,848.
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += 1'048'576) {
        auto piece = picked_.read(offset, 1'048'576);
        ASSERT_TRUE(piece) << piece.error().message;
        joined.insert(joined.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(joined, bytes);
}

TEST_F(PickedFileTest, PieceSizesAreCappedBeforeAnythingIsRead) {
    auto path = write("big.bryndlemar", pattern(5'000'000));
    ASSERT_TRUE(picked_.register_file(path));
    struct Case {
        std::uint64_t offset;
        std::uint32_t length;
        std::size_t expected;
    };
    // Reaching or passing the end is a short or empty success, not an error: 10 bytes are left at
    // 4,999,990 and none at 5,000,000. For the offset ~0, adding the length 10 would wrap round to
    // 9, so the range check must not rest on that sum.
    const Case cases[] = {
        {0, 10'000'000, store::kMaxPiece},
        {0, 0xFFFFFFFFu, store::kMaxPiece},  // never allocated at the asked size
        {4'999'990, 1'000'000, 10},
        {5'000'000, 10, 0},
        {~0ull, 10, 0},
        {100, 0, 0},
    };
    for (const auto& c : cases) {
        auto piece = picked_.read(c.offset, c.length);
        ASSERT_TRUE(piece) << c.offset;
        EXPECT_EQ(piece->size(), c.expected) << c.offset << "+" << c.length;
    }
}

TEST_F(PickedFileTest, ChangedOrReplacedFilesAreRefused) {
    const std::string changed = "The backup file changed while Bryndlemar was reading it. Choose it again.";
    auto path = write("v.bryndlemar", pattern(1000));
    ASSERT_TRUE(picked_.register_file(path));

    // Replaced by another file of the same length and modification time: a different file.
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Both files exist before the rename, so they are bound to have different inodes. Size, bytes
    // and, after utimensat, modification time all match, which leaves the file's identity to tell
    // them apart.
    auto other = write("other.bin", pattern(1000));
    fs::rename(other, path);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto replaced = picked_.read(0, 10);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, changed);

    ASSERT_TRUE(picked_.register_file(path));
    // The appended byte makes the file 1001 bytes long, while the info below still gives the 1000
    // recorded at registration.
    std::ofstream(path, std::ios::app) << "x";
    EXPECT_EQ(picked_.read(0, 10).error().message, changed);
    ASSERT_TRUE(picked_.info()) << "the old file stays picked";
    EXPECT_EQ(picked_.info()->size, 1000u);

    // Registering again records the file as it is now, so the refusal that follows comes from the
    // deletion alone. A vanished file gets the same message as a changed one, not a system error.
    ASSERT_TRUE(picked_.register_file(path));
    fs::remove(path);
    EXPECT_EQ(picked_.read(0, 10).error().message, changed);
    EXPECT_EQ(picked_.remove().error().message, changed);
    EXPECT_TRUE(picked_.info()) << "a refused delete keeps the file picked";
}

TEST_F(PickedFileTest, RegisterAcceptsOnlyBackupFiles) {
    const std::string refusal = "Choose the .bryndlemar file you made on your phone.";
    write("ok.BRYNDLEMAR", {1});
    write("Ok.Bryndlemar", {1});
    write("x.bryndlemar.zip", {1});
    write("noextension", {1});
    write(".bryndlemar", {1});
    write("x.bryndlemarx", {1});
    fs::create_directories(dir_ / "folder.bryndlemar");
    fs::create_symlink(dir_ / "ok.BRYNDLEMAR", dir_ / "link.bryndlemar");
    struct Case {
        const char* name;
        bool accepted;
    };
    // The extension is compared without regard to case, and a name that is nothing but
    // ".bryndlemar" counts as having none. A link to a regular file is followed, while a folder is
    // refused despite its name. The link must stay the last accepted row, because the check after
    // the loop expects it to be still picked.
    const Case cases[] = {{"ok.BRYNDLEMAR", true},  {"Ok.Bryndlemar", true},     {"link.bryndlemar", true},
                          {"x.bryndlemar.zip", false}, {"noextension", false},   {".bryndlemar", false},
                          {"x.bryndlemarx", false},    {"folder.bryndlemar", false}};
    for (const auto& c : cases) {
        auto result = picked_.register_file(dir_ / c.name);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().message, refusal) << c.name;
        }
    }
    // A path that doesn't exist is reported as an io error, apart from the refusal given for the
    // wrong kind of file.
    auto missing = picked_.register_file(dir_ / "missing.bryndlemar");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "io");
    EXPECT_EQ(picked_.info()->name, "link.bryndlemar") << "refusals leave the picked file as it was";
}

TEST_F(PickedFileTest, DeleteForgetAndNothingPicked) {
    EXPECT_EQ(picked_.read(0, 1).error().message, "Choose the backup file first.");
    EXPECT_EQ(picked_.remove().error().message, "There's no backup file to delete.");
    // Forgetting with nothing picked does no harm.
    picked_.forget();
    auto path = write("gone.bryndlemar", pattern(10));
    ASSERT_TRUE(picked_.register_file(path));
    // A successful delete removes the file from disk and also clears the pick.
    ASSERT_TRUE(picked_.remove());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(picked_.info());
    ASSERT_TRUE(picked_.register_file(write("again.bryndlemar", pattern(10))));
    picked_.forget();
    EXPECT_FALSE(picked_.info());
}

// A file dropped or passed to a second launch while another is picked never changes what a read
// or the delete after an import mean: it waits until the page next asks which file is picked.
TEST_F(PickedFileTest, AHandedOverFileWaitsUntilThePageAsks) {
    // The three sizes, 3000, 10 and 20, tell the files apart in the checks below.
    auto first = write("first.bryndlemar", pattern(3000));
    auto second = write("second.bryndlemar", pattern(10));
    auto third = write("third.bryndlemar", pattern(20));

    ASSERT_EQ(picked_.hand_over(first)->name, "first.bryndlemar") << "with nothing picked it is picked at once";
    ASSERT_TRUE(picked_.read(0, 10));
    // The hand-over answers with the waiting file's info although reads still go to the first
    // file.
    ASSERT_EQ(picked_.hand_over(second)->size, 10u);
    ASSERT_EQ(picked_.hand_over(third)->size, 20u) << "a later hand-over replaces the waiting file";
    // This range ends exactly at byte 3000 of the first file; either of the waiting files would
    // give an empty piece here.
    auto piece = picked_.read(1000, 2000);
    ASSERT_TRUE(piece) << piece.error().message;
    EXPECT_EQ(piece->size(), 2000u) << "reads stay with the file being read";
    EXPECT_EQ(picked_.hand_over(dir_ / "notes.txt").error().message, "Choose the .bryndlemar file you made on your phone.");

    ASSERT_TRUE(picked_.remove()) << "the delete offered after an import is of the imported file";
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(third));
    // The info call moves the waiting file into place, so it has to come before the read below.
    // That it is the third file also shows that the refused notes.txt did not displace it.
    EXPECT_EQ(picked_.info()->name, "third.bryndlemar");
    EXPECT_EQ(picked_.read(0, 100)->size(), 20u);

    // A file the page picks itself (the dialog, a received transfer) replaces a waiting one.
    ASSERT_TRUE(picked_.hand_over(second));
    ASSERT_TRUE(picked_.register_file(first.parent_path() / "third.bryndlemar"));
    // Had the second file still been waiting, this call would have brought it forward.
    EXPECT_EQ(picked_.info()->name, "third.bryndlemar");
    // Forgetting forgets both.
    ASSERT_TRUE(picked_.hand_over(second));
    picked_.forget();
    EXPECT_FALSE(picked_.info());
}

TEST(PickedInfo, FileUnderTheRootHasNoFolder) {
    store::PickedInfo info{"x.bryndlemar", "", 3};
    EXPECT_EQ(info.to_json().dump(), R"({"name":"x.bryndlemar","folder":"","size":3})");
    // This is where the empty folder comes from: the parent of a file in the root is "/", whose
    // filename is empty.
    EXPECT_EQ(fs::path("/x.bryndlemar").parent_path().filename().string(), "");
}

}  // namespace
