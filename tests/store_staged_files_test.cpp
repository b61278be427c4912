// The staging folder: names, writes in pieces, hashes, deletes, clears, and what a name can reach.
#include "store/staged_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "store/db_commands.h"
#include "store/file_ops.h"
#include "store_support.h"

namespace {

using store_test::bytes_of;
using store_test::read_file;

// A valid name is 1 to 80 characters followed by a lower-case ".enc". Letters, digits and hyphens
// pass in front of it, while dots, slashes, spaces, underscores and non-ASCII bytes do not, so a
// name can't leave its folder. The lengths are tested on both sides of the limit, at 80 and 81.
TEST(StagedName, FollowsTheRule) {
    struct Case {
        // A std::string and not a C string, so that the case with a zero byte keeps all 7 bytes
        // instead of ending after "a".
        std::string name;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {"x.enc", true},
             {"3f2c9a1e-7b4d-4c1a-9e2f-0a1b2c3d4e5f.enc", true},
             {"3f2c9a1e-7b4d-4c1a-9e2f-0a1b2c3d4e5f-thumb.enc", true},
             {std::string(80, 'a') + ".enc", true},
             {".enc", false},
             {std::string(81, 'a') + ".enc", false},
             {"", false},
             {"a.ENC", false},
             {"a.enc.enc", false},
             {"a_b.enc", false},
             {"a.b.enc", false},
             {"a/b.enc", false},
             {"..enc", false},
             {"../a.enc", false},
             {"a b.enc", false},
             {"\xC3\xA9.enc", false},
             {"a.enc ", false},
             {std::string("a\0b.enc", 7), false},
         }) {
        EXPECT_EQ(store::valid_staged_name(c.name), c.valid) << c.name;
    }
}

class StagedFilesTest : public testing::Test {
protected:
    std::filesystem::path data() const { return temp_.path() / "data"; }
    std::filesystem::path staging() const { return data() / "import-files"; }
    // Sends a request the way the command receives it: an empty optional stands for a value that
    // wasn't sent, and raw tells whether the body came as bytes. The hash field is left at its
    // default.
    store::CommandResult stage(std::optional<std::string> name, std::optional<std::string> append, const std::string& body,
                               bool raw = true) {
        return store::import_stage_write(env_, store::StageWriteRequest{std::move(name), std::move(append), raw, bytes_of(body)});
    }

    store_test::TempDir temp_;
    store_test::FakeSecrets secrets_;
    store::StoreEnv env_ = store_test::fake_env(temp_.path(), secrets_);
};

TEST_F(StagedFilesTest, PiecesAppendAndACreateReplaces) {
    ASSERT_TRUE(stage("a.enc", "1", "first"));  // append to a file that is not there creates it
    ASSERT_TRUE(stage("a.enc", "1", " second"));
    EXPECT_EQ(read_file(staging() / "a.enc"), "first second");
    // Just the exact text "1" appends; "0", no value, "true" and "1 " with its space all replace.
    // From the second round on the file already holds "new", so a wrong append would show as
    // "newnew".
    for (std::optional<std::string> create : {std::optional<std::string>("0"), std::optional<std::string>(),
                                              std::optional<std::string>("true"), std::optional<std::string>("1 ")}) {
        ASSERT_TRUE(stage("a.enc", create, "new"));
        EXPECT_EQ(read_file(staging() / "a.enc"), "new");
    }
    // An empty body is a valid write that leaves an empty file, not a missing one.
    ASSERT_TRUE(stage("a.enc", "0", ""));
    EXPECT_EQ(read_file(staging() / "a.enc"), "");
    EXPECT_TRUE(std::filesystem::exists(staging() / "a.enc"));

    // Only the owner may enter the folder (0700) or read and write the file (0600).
    EXPECT_EQ(std::filesystem::status(staging()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(staging() / "a.enc").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StagedFilesTest, RequestsWithoutANameOrRawBodyAreRefused) {
    struct Case {
        std::optional<std::string> name;
        bool raw;
        const char* message;
    };
    // A control byte or a non-ASCII letter counts as no name at all, while a tab or an empty
    // string gets past that step and fails the name rule. The last row lacks both a name and a raw
    // body and gets the name error, so the name is checked first.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, true, "No file name."},
             {std::string("a\x01.enc"), true, "No file name."},
             {std::string("\xC3\xA9.enc"), true, "No file name."},
             {std::string(""), true, "That isn't a file an import writes."},
             {std::string("a\t.enc"), true, "That isn't a file an import writes."},
             {std::string("../a.enc"), true, "That isn't a file an import writes."},
             {std::string("a.enc"), false, "Expected raw bytes."},
             {std::nullopt, false, "No file name."},
         }) {
        auto result = stage(c.name, "0", "bytes", c.raw);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().to_json().dump(), nlohmann::ordered_json({{"code", "import"}, {"message", c.message}}).dump());
    }
    // None of the refusals may create the staging folder on the way.
    EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(StagedFilesTest, HashIsHexOrNull) {
    ASSERT_TRUE(stage("empty.enc", "0", ""));
    // An empty file has a hash of its own, which keeps it distinct from a missing file's null.
    EXPECT_EQ(store::import_stage_hash(env_, "empty.enc")->dump(),
              "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
    ASSERT_TRUE(stage("abc.enc", "0", "abc"));
    EXPECT_EQ(store::import_stage_hash(env_, "abc.enc")->dump(),
              "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
    // Longer than one read piece.
    std::string big(3 * 1024 * 1024 + 5, 'a');
    // 3 MiB plus 5 bytes, or 3,145,733, so the last piece is a short one.
    ASSERT_TRUE(stage("big.enc", "0", big));
    // sha256 has two layers: the outer one carries an error, the inner one is empty when there is
    // no such file.
    EXPECT_EQ(store::import_stage_hash(env_, "big.enc")->dump(),
              "\"" + store::StagedFiles(staging()).sha256("big.enc")->value() + "\"");
    EXPECT_EQ(store::import_stage_hash(env_, "never.enc")->dump(), "null");
    // A bad name is an error, whereas a good name without a file is null.
    EXPECT_EQ(store::import_stage_hash(env_, "bad name.enc").error().message, "That isn't a file an import writes.");

    std::filesystem::remove_all(staging());
    EXPECT_EQ(store::import_stage_hash(env_, "abc.enc")->dump(), "null") << "no staging folder at all";
}

// A write asked for the hash answers it for the whole file, the appended bytes included; any other
// header value answers null as a plain write does; a refused write answers its error, no hash.
TEST_F(StagedFilesTest, AWriteAnswersTheWholeFilesHashWhenAskedTo) {
    auto write = [this](std::string name, std::string append, const std::string& body, std::optional<std::string> hash) {
        return store::import_stage_write(env_, store::StageWriteRequest{std::move(name), std::move(append), true,
                                                                        bytes_of(body), std::move(hash)});
    };
    const std::string abc = "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"";
    EXPECT_EQ(write("a.enc", "0", "ab", std::nullopt)->dump(), "null");
    // The second write carries just "c", yet the answer is the hash of "abc", the same as for the
    // single write below.
    EXPECT_EQ(write("a.enc", "1", "c", "1")->dump(), abc);
    EXPECT_EQ(write("b.enc", "0", "abc", "1")->dump(), abc);
    // As with append, only "1" switches the hash on; "true" does not.
    for (std::optional<std::string> other : {std::optional<std::string>("0"), std::optional<std::string>("true")}) {
        EXPECT_EQ(write("c.enc", "0", "abc", other)->dump(), "null") << *other;
    }
    EXPECT_EQ(write("bad name.enc", "0", "abc", "1").error().message, "That isn't a file an import writes.");
}

TEST_F(StagedFilesTest, NamesReachOnlyPlainFilesInTheFolder) {
    // Created by hand because the links and special files have to be in place before the first
    // command runs.
    std::filesystem::create_directories(staging());
    std::filesystem::path secret = temp_.path() / "secret.txt";
    store_test::write_file(secret, "private");
    std::filesystem::create_symlink(secret, staging() / "link.enc");
    std::filesystem::create_directory(staging() / "dir.enc");
    ASSERT_EQ(::mkfifo((staging() / "fifo.enc").c_str(), 0600), 0);

    for (const char* name : {"link.enc", "dir.enc", "fifo.enc"}) {
        // For a hash, something that isn't a regular file looks the same as a missing one, while
        // the direct read below reports an io error.
        EXPECT_EQ(store::import_stage_hash(env_, name)->dump(), "null") << name;
    }
    store::StagedFiles files(staging());
    EXPECT_EQ(files.read("link.enc").error().code, "io");
    EXPECT_EQ(files.read("fifo.enc").error().code, "io");
    // The append must fail at the link itself; following it would add to secret.txt, which lies
    // outside the folder.
    EXPECT_FALSE(stage("link.enc", "1", "appended"));
    EXPECT_EQ(read_file(secret), "private");

    // A staging folder that is a link to elsewhere is not followed either.
    std::filesystem::remove_all(staging());
    std::filesystem::create_directories(temp_.path() / "elsewhere");
    std::filesystem::create_directory_symlink(temp_.path() / "elsewhere", staging());
    EXPECT_FALSE(stage("x.enc", "0", "bytes"));
    // The emptiness check matters as well as the refusal, since a write could fail after creating
    // its file through the link.
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path() / "elsewhere"));
}

// A FIFO planted under a staged name, with or without a reader on its other end: the write must
// neither wait for a reader nor hand the reader the bytes.
TEST_F(StagedFilesTest, AFifoIsRefusedAtOnceAndGetsNothing) {
    std::filesystem::create_directories(staging());
    const auto fifo = staging() / "fifo.enc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The two states fail in different places. Without a reader, a blocking open for writing would
    // hang; with one, the open can succeed, so the file type has to be checked before bytes are
    // sent.
    for (bool reader_waiting : {false, true}) {
        SCOPED_TRACE(reader_waiting ? "a reader waits" : "no reader");
        // With -1 the holder owns no descriptor and tests false below. O_NONBLOCK lets this open
        // return although there is no writer yet.
        store::UniqueFd reader(reader_waiting ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1);
        for (const char* append : {"0", "1"}) {
            // Runs on another thread so that a write that hangs can be timed out instead of
            // freezing the whole test run.
            auto written = std::async(std::launch::async, [&] { return stage("fifo.enc", append, "secret bytes"); });
            if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                // Free the stuck writer so the test can end and report.
                store::UniqueFd drain(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
                // The reader opened above lets the blocked open go through. The wait comes before
                // drain closes, and a future from std::async would block in its destructor anyway.
                written.wait();
                FAIL() << "the write waited for a reader of the FIFO";
            }
            auto result = written.get();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, "io");
        }
        if (reader) {
            char got[16];
            // An empty pipe gives 0 when no writer has it open and -1 when one still does, so both
            // mean that no bytes arrived.
            EXPECT_LE(::read(reader.get(), got, sizeof got), 0) << "the reader received bytes";
        }
    }
}

TEST_F(StagedFilesTest, DeleteAndClearAcceptWhatIsNotThere) {
    // Deleting a file that isn't there succeeds, so a delete can be repeated; a name that breaks
    // the rule is still an error.
    EXPECT_EQ(store::import_stage_delete(env_, "never.enc")->dump(), "null");
    ASSERT_TRUE(stage("a.enc", "0", "x"));
    EXPECT_EQ(store::import_stage_delete(env_, "a.enc")->dump(), "null");
    EXPECT_FALSE(std::filesystem::exists(staging() / "a.enc"));
    EXPECT_EQ(store::import_stage_delete(env_, "a/b.enc").error().message, "That isn't a file an import writes.");

    ASSERT_TRUE(stage("b.enc", "0", "x"));
    store::StagedFiles files(staging());
    // Clearing removes the folder itself along with its files, and a second clear finds no folder
    // and still succeeds.
    EXPECT_TRUE(files.clear());
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_TRUE(files.clear());
}

TEST_F(StagedFilesTest, UnresolvableDataDirectoryIsTheCommandsError) {
    // The commands call data_dir when they run, so replacing it here is enough to make the later
    // calls fail. Its error is passed on unchanged.
    env_.data_dir = [] { return std::expected<std::filesystem::path, store::DbError>(std::unexpected(store::DbError::io("no data directory"))); };
    EXPECT_EQ(stage("a.enc", "0", "x").error().message, "no data directory");
    EXPECT_EQ(stage(std::nullopt, "0", "x").error().message, "No file name.") << "checked before the directory";
    EXPECT_EQ(store::import_stage_hash(env_, "a.enc").error().message, "no data directory");
    EXPECT_EQ(store::import_stage_delete(env_, "a.enc").error().message, "no data directory");
}

}  // namespace
