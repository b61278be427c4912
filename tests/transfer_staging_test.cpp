// The incoming transfer's folder: which copy may continue, from where, and what start-up removes.
#include "transfer/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using transfer::Offer;
using transfer::Staging;

// Times count milliseconds: 60 * 60 * 1000 gives 3'600'000, so kNow - 24 * kHour lies exactly one
// day back.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

// The process id and the test's name go into the root, so runs side by side do not meet in one
// folder.
class StagingTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(testing::TempDir()) / ("staging-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process with the same id may have been killed before its TearDown; leftovers would
        // look like a held transfer.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A new object per call, so what one step leaves for the next passes through the disk. SetUp
    // does not make the parent "data"; a fresh open has to.
    Staging staging() const { return Staging(root_ / "data" / "transfer-incoming"); }

    // A folder as an earlier session left it.
    void hold(const Offer& offer, std::uint64_t started_at, std::uint64_t file_size, bool with_file = true) {
        fs::create_directories(staging().dir());
        // Both streams are temporaries that flush and close at the end of their statement, before
        // a test looks at the files. file_size is separate from offer.bytes, so the file may be
        // shorter or longer than the record says.
        if (with_file) std::ofstream(staging().incoming_path(), std::ios::binary) << std::string(file_size, 'x');
        std::ofstream(staging().dir() / "incoming.json")
            << transfer::Meta{offer.vault_id, offer.copy_id, offer.bytes, started_at}.to_json();
    }

    fs::path root_;
};

const Offer kOffer{"vault-1", "copy-0123456789abcdef", 1000};

}  // namespace

TEST_F(StagingTest, HeldBytesOfTheSameCopyOnly) {
    struct Case {
        const char* what;
        Offer offer;
        std::uint64_t started_at;
        std::uint64_t file_size;
        std::uint64_t held;
        bool folder_kept;
    };
    // The record on disk is kOffer's in each row; offer is what is asked for now. At the age
    // limit, 24 h less 60'000 ms continues and 24 h to the millisecond does not. A 1500-byte file
    // is capped at the offered 1000.
    const Case cases[] = {
        {"the same copy", kOffer, kNow - kHour, 400, 400, true},
        {"started 23 h 59 min ago", kOffer, kNow - 24 * kHour + 60'000, 400, 400, true},
        {"started exactly a day ago", kOffer, kNow - 24 * kHour, 400, 0, false},
        {"started in the future", kOffer, kNow + 1, 400, 0, false},
        {"a longer file gives the offered size", kOffer, kNow - kHour, 1500, 1000, true},
        {"another size", {kOffer.vault_id, kOffer.copy_id, 999}, kNow - kHour, 400, 0, false},
        {"another copy", {kOffer.vault_id, "copy-fedcba9876543210", 1000}, kNow - kHour, 400, 0, false},
        {"another vault", {"vault-2", kOffer.copy_id, 1000}, kNow - kHour, 400, 0, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(staging().dir());
        hold(kOffer, c.started_at, c.file_size);
        EXPECT_EQ(staging().held_bytes(c.offer, kNow), c.held) << c.what;
        // Has to follow held_bytes, which itself removes a folder that may not continue.
        EXPECT_EQ(fs::exists(staging().dir()), c.folder_kept) << c.what;
    }
}

TEST_F(StagingTest, AVersionOneOfferNeverContinues) {
    // The record is written from this same offer and is an hour old, so neither a mismatch nor age
    // accounts for the refusal.
    const Offer v1{kOffer.vault_id, "", kOffer.bytes};
    hold(v1, kNow - kHour, 400);
    EXPECT_EQ(staging().held_bytes(v1, kNow), 0u);
    EXPECT_FALSE(fs::exists(staging().dir()));
}

TEST_F(StagingTest, ARecordWithoutItsFileHoldsNothingAndStays) {
    hold(kOffer, kNow - kHour, 0, false);
    EXPECT_EQ(staging().held_bytes(kOffer, kNow), 0u);
    EXPECT_TRUE(fs::exists(staging().dir() / "incoming.json"));
}

TEST_F(StagingTest, UnreadableRecordsCountAsNone) {
    for (const char* text : {"", "{", R"({"vaultId":"vault-1","copyId":"c","bytes":"1000","startedAt":1})",
                             R"({"vaultId":"vault-1","copyId":"c","bytes":1000})", R"(["vault-1"])"}) {
        // held_bytes removed the folder in the round before, and ofstream does not create
        // directories.
        fs::create_directories(staging().dir());
        std::ofstream(staging().dir() / "incoming.json") << text;
        // Asked first: after held_bytes the folder is gone, and meta would be missing for another
        // reason.
        EXPECT_FALSE(staging().meta()) << text;
        EXPECT_EQ(staging().held_bytes(kOffer, kNow), 0u) << text;
        EXPECT_FALSE(fs::exists(staging().dir())) << text;
    }
}

TEST_F(StagingTest, FreshOpenWritesTheRecordPrivately) {
    // The quote in the vault id shows that the record is escaped as JSON; offset 0 asks for a
    // fresh start.
    auto file = staging().open({"v\"1", "copy-0123456789abcdef", 1000}, 0, kNow);
    ASSERT_TRUE(file) << file.error();
    std::ifstream record(staging().dir() / "incoming.json");
    std::string text((std::istreambuf_iterator<char>(record)), {});
    EXPECT_EQ(text, R"({"vaultId":"v\"1","copyId":"copy-0123456789abcdef","bytes":1000,"startedAt":1800000000000})");
    struct stat info {};
    ASSERT_EQ(::stat(staging().dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (auto name : {"incoming.json", "incoming.bryndlemar"}) {
        ASSERT_EQ(::stat((staging().dir() / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    // The data directory made on the way is private too.
    ASSERT_EQ(::stat((root_ / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StagingTest, ContinuingCutsTheTailAndKeepsTheFirstStart) {
    hold(kOffer, kNow - 2 * kHour, 700);
    auto file = staging().open(kOffer, 400, kNow);
    ASSERT_TRUE(file);
    // The write lands after the 400 kept bytes, giving 402; a descriptor left at position 0 would
    // leave the size at 400.
    ASSERT_EQ(::write(file->get(), "yy", 2), 2);
    EXPECT_EQ(fs::file_size(staging().incoming_path()), 402u);
    // The old start stays, so continuing again and again cannot stretch the one-day limit.
    EXPECT_EQ(staging().meta()->started_at, kNow - 2 * kHour);
}

TEST_F(StagingTest, FreshOpenEmptiesAnOldFile) {
    hold(kOffer, kNow - kHour, 700);
    ASSERT_TRUE(staging().open(kOffer, 0, kNow));
    EXPECT_EQ(fs::file_size(staging().incoming_path()), 0u);
    EXPECT_EQ(staging().meta()->started_at, kNow);
}

TEST_F(StagingTest, ContinuingAMissingFileFails) {
    fs::create_directories(staging().dir());
    // Nothing holds the first 10 bytes, so open must fail rather than create a file with a gap.
    EXPECT_FALSE(staging().open(kOffer, 10, kNow));
}

// sweep is given no offer, so it judges by the record alone; a file without one goes too.
TEST_F(StagingTest, SweepKeepsOnlyAFreshRecord) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> started_at;  // none: a file but no record
        bool kept;
    };
    const Case cases[] = {
        {"fresh", kNow - kHour, true},
        {"a day old", kNow - 24 * kHour, false},
        {"from the future", kNow + kHour, false},
        {"no record", std::nullopt, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(staging().dir());
        if (c.started_at) {
            hold(kOffer, *c.started_at, 10);
        } else {
            fs::create_directories(staging().dir());
            std::ofstream(staging().incoming_path()) << "partial";
        }
        staging().sweep(kNow);
        EXPECT_EQ(fs::exists(staging().dir()), c.kept) << c.what;
    }
    fs::remove_all(staging().dir());
    staging().sweep(kNow);
    EXPECT_FALSE(fs::exists(staging().dir())) << "a missing folder is no error";
    // A clock before the epoch reads as 0: a record started later is removed.
    hold(kOffer, 5, 10);
    staging().sweep(0);
    EXPECT_FALSE(fs::exists(staging().dir()));
}
