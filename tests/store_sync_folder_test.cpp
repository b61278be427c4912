// Sync folders: the remembered set and its file, tokens, listing, reading and copying out, and
// above all that no path the page sends reaches anything outside the folder it names.
#include "store/sync_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <tuple>

#include "store/encoding.h"
#include "store/file_ops.h"
#include "store_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using store_test::read_file;
using store_test::write_file;

// The digests of "hello", which SetUp writes to a.txt, and of no bytes at all. As literals they
// check the store's digests without relying on sha256_hex.
constexpr const char* kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "ok" and the result's JSON, or the bare code the page would receive.
std::string outcome(const store::FolderResult& result) {
    // A JSON string keeps its quotes in the dump while an error code has none, so a file's text
    // cannot be mistaken for a refusal.
    return result ? result->dump() : std::string(result.error().code());
}

// A raw read as `outcome` shows the base64 read: the bytes as a base64 JSON text, "null" or the code.
std::string outcome(const store::FolderBytesResult& result) {
    if (!result) return std::string(result.error().code());
    // The inner optional is tested apart from the error: no value prints null, while an empty file
    // goes on to the next line and prints a pair of quotes.
    if (!*result) return "null";
    return ordered_json(store::base64(**result)).dump();
}

// For results whose value has no JSON form; the value itself is dropped.
template <class T>
std::string code_of(const std::expected<T, store::FolderError>& result) {
    return result ? "ok" : std::string(result.error().code());
}

// Computes the expected digest with libsodium directly, as lower-case hex like the store's answer.
std::string sha256_hex(const std::string& bytes) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::string hex;
    for (std::uint8_t byte : digest) {
        static const char* digits = "0123456789abcdef";
        // The high half of the byte goes first: 0x2c gives "2" and then "c".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The cache folder and the key store are left empty, so this environment suits only commands that
// ask for nothing but the data folder. Passing an error makes that lookup fail.
store::StoreEnv env_with_data_dir(std::expected<fs::path, store::DbError> dir) {
    return store::StoreEnv{[dir] { return dir; }, {}, {}};
}

// GoogleTest builds a new fixture for each test, so each starts with its own folders, its own
// state and one remembered folder. "sync" and "outside" are siblings, which makes "../outside" a
// real way out that a path or link could take.
class SyncFolderTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(sync() / "sub");
        fs::create_directories(outside());
        write_file(sync() / "a.txt", "hello");
        write_file(sync() / "sub" / "b.txt", "in b");
        write_file(outside() / "secret.txt", "secret");
        // The temporary folder may itself be reached through a link, and a token is the resolved
        // path, so comparisons use the canonical spelling.
        canonical_ = fs::canonical(sync()).string();
        // Picking also writes sync-folders.json to the data folder, so that file exists when a
        // test begins. If this fails, GoogleTest skips the test body.
        auto picked = store::sync_folder_pick(state_, env_, sync());
        ASSERT_TRUE(picked) << picked.error().text;
        token_ = (*picked)["token"].get<std::string>();
    }

    fs::path sync() const { return temp_.path() / "sync"; }
    fs::path outside() const { return temp_.path() / "outside"; }
    fs::path data() const { return temp_.path() / "data"; }
    // Where the store puts copied files; it has to match the folder name the store uses, or the
    // checks that nothing was staged would prove nothing.
    fs::path staging() const { return data() / "import-files"; }
    fs::path list_file() const { return data() / "sync-folders.json"; }

    // The listing's text read back as a document, keys in the order written.
    store::FolderResult list_in(const std::string& token, const std::string& path) {
        auto listed = store::sync_folder_list(state_, env_, token, path);
        if (!listed) return std::unexpected(listed.error());
        // The ordered JSON type keeps the keys as written, so a test that compares the dump also
        // checks their order.
        return ordered_json::parse(listed->text);
    }
    store::FolderResult read_in(const std::string& token, const std::string& path) {
        return store::sync_folder_read(state_, env_, token, path);
    }
    store::FolderResult copy_out_of(const std::string& token, const std::string& path, const std::string& name) {
        return store::sync_folder_copy_out(state_, env_, token, path, name);
    }
    store::FolderResult list(const std::string& path) { return list_in(token_, path); }
    store::FolderResult read(const std::string& path) { return read_in(token_, path); }
    store::FolderResult copy_out(const std::string& path, const std::string& name) { return copy_out_of(token_, path, name); }
    // Dereferenced unchecked, so use it only while the state and its data folder work.
    std::shared_ptr<store::SyncFolders> folders() { return *store::sync_folders(state_, env_); }

    // Everything under the folder outside the sync folder, with contents, to show it is untouched.
    std::vector<std::string> outside_snapshot() const {
        std::vector<std::string> seen;
        for (const auto& entry : fs::recursive_directory_iterator(outside())) {
            // Name and contents are joined in one string, so a new, removed, renamed or changed
            // file each makes the snapshots differ.
            seen.push_back(entry.path().string() + "=" + (entry.is_regular_file() ? read_file(entry.path()) : ""));
        }
        // Directory iteration has no fixed order; unsorted, two snapshots of the same files could
        // differ.
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    store_test::TempDir temp_;
    store_test::FakeSecrets secrets_;
    // Built from temp_ and secrets_, so it must stay declared after both: members are initialised
    // in the order of declaration.
    store::StoreEnv env_ = store_test::fake_env(temp_.path(), secrets_);
    store::SyncFolderState state_;
    std::string canonical_;
    std::string token_;
};

// ---- confinement ----

TEST_F(SyncFolderTest, PathsThatLeaveTheFolderAreBadPathsAndTouchNothing) {
    // The links cover an absolute target, a relative one, a directory, and one a level deeper that
    // has to climb twice.
    fs::create_symlink(outside() / "secret.txt", sync() / "abs_link");
    fs::create_symlink("../outside/secret.txt", sync() / "rel_link");
    fs::create_symlink("../outside", sync() / "dir_link");
    fs::create_symlink("../../outside/secret.txt", sync() / "sub" / "deep_link");
    fs::create_symlink(sync() / "a.txt", sync() / "abs_link_inside");
    const auto before = outside_snapshot();

    // A ".." in the page's path is refused even where it would end inside, as in "sub/../a.txt",
    // and so is a path that begins with ".". The list also holds absolute paths, one of them to a
    // file inside the folder, and links followed as the last part or on the way.
    for (const std::string& path : std::vector<std::string>{
             "..", "../outside/secret.txt", "sub/../../outside/secret.txt", "sub/../a.txt", "a.txt/..",
             ".", "./", "./a.txt", ".//a.txt", "/", "/etc/passwd", (outside() / "secret.txt").string(), sync().string() + "/a.txt",
             "abs_link", "rel_link", "dir_link", "dir_link/secret.txt", "sub/deep_link",
             "abs_link_inside",  // an absolute link is refused even when it points back inside
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(outcome(read(path)), "bad_path");
        // The staged name is a valid one, so this bad_path can only come from the source path.
        EXPECT_EQ(outcome(copy_out(path, "x.enc")), "bad_path");
        EXPECT_EQ(outcome(list(path)), "bad_path");
    }
    EXPECT_FALSE(fs::exists(staging() / "x.enc"));
    EXPECT_EQ(outside_snapshot(), before);
}

TEST_F(SyncFolderTest, PlainPathsInsideAreAccepted) {
    // A trailing slash or dot after a real name changes nothing, unlike the leading "." refused
    // above.
    for (std::string path : {"sub", "sub/", "sub/.", "sub//"}) {
        EXPECT_EQ(outcome(list(path)), R"([{"name":"b.txt","isDirectory":false,"size":4,"downloaded":true}])") << path;
    }
    write_file(sync() / ".hidden", "h");
    fs::create_symlink("sub/b.txt", sync() / "in_link");
    // From sub, "../a.txt" lands on a.txt in the sync folder. A ".." is thus followed inside a
    // link's target as long as it stays in the folder, though the page may not send one itself.
    fs::create_symlink("../a.txt", sync() / "sub" / "up_link");
    struct Case {
        std::string path;
        std::string base64;
    };
    for (const Case& c : std::vector<Case>{
             {"a.txt", "aGVsbG8="},
             {"sub/b.txt", "aW4gYg=="},
             {"sub/./b.txt", "aW4gYg=="},
             {"sub//b.txt", "aW4gYg=="},
             {".hidden", "aA=="},  // a name that starts with a dot is still a plain name
             {"in_link", "aW4gYg=="},
             {"sub/up_link", "aGVsbG8="},
         }) {
        // The dump of a JSON string has quotes, so they are added around the expected base64.
        EXPECT_EQ(outcome(read(c.path)), "\"" + c.base64 + "\"") << c.path;
    }
}

TEST_F(SyncFolderTest, ALinkSwappedInAfterTheCheckIsRefusedByTheOpenItself) {
    // The paths are resolved while the entries are still plain, and the functions that open them
    // are called directly further down. Going through the commands would resolve again and catch
    // the links too early to test the open.
    auto file_at = folders()->resolve(token_, "a.txt");
    // Here the part that changes later is the parent folder, not the file name, so refusing a link
    // only at the last component would not be enough.
    auto nested_at = folders()->resolve(token_, "sub/b.txt");
    auto dir_at = folders()->resolve(token_, "sub");
    ASSERT_TRUE(file_at && nested_at && dir_at);

    // Between the check and the open, the entries become links that lead out of the folder.
    fs::remove(sync() / "a.txt");
    fs::create_symlink("../outside/secret.txt", sync() / "a.txt");
    fs::remove_all(sync() / "sub");
    fs::create_symlink("../outside", sync() / "sub");
    // Gives the swapped "sub" link a real b.txt to lead to. Without it a followed link would find
    // no file, and the test would not show what happens when there is one.
    write_file(outside() / "b.txt", "outside b");
    // Taken after b.txt is written, so that file belongs to the baseline.
    const auto before = outside_snapshot();

    store::StagedFiles staged(staging());
    EXPECT_EQ(code_of(store::read_folder_file(*file_at)), "bad_path");
    EXPECT_EQ(code_of(store::read_folder_file(*nested_at)), "bad_path");
    EXPECT_EQ(code_of(store::copy_folder_file(*file_at, staged, "x.enc")), "bad_path");
    EXPECT_EQ(code_of(store::copy_folder_file(*nested_at, staged, "x.enc")), "bad_path");
    EXPECT_EQ(code_of(store::list_folder(*dir_at)), "bad_path");
    EXPECT_FALSE(fs::exists(staging() / "x.enc"));
    EXPECT_EQ(outside_snapshot(), before);
}

TEST_F(SyncFolderTest, AFifoIsNotWaitedOn) {
    ASSERT_EQ(::mkfifo((sync() / "q").c_str(), 0600), 0);
    // Runs on another thread because a plain open of a FIFO for reading waits until a writer
    // appears, which would hang the test itself.
    auto answers = std::async(std::launch::async, [this] { return std::pair(read("q"), copy_out("q", "q.enc")); });
    // The minute is an upper bound for slow machines; the wait ends as soon as both answers are
    // there.
    if (answers.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Let readers stuck on the FIFO go (an open waits for a writer, a read for its close),
        // so the test can end and report.
        while (answers.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            // With O_NONBLOCK, opening for writing fails at once when no reader is there, so this
            // loop cannot get stuck on the FIFO as well.
            store::UniqueFd writer(::open((sync() / "q").c_str(), O_WRONLY | O_NONBLOCK));
        }
        FAIL() << "a command waited on a FIFO";
    }
    auto [read_answer, copy_answer] = answers.get();
    EXPECT_EQ(outcome(read_answer), "null");
    EXPECT_EQ(outcome(copy_answer), "null");
    EXPECT_FALSE(fs::exists(staging() / "q.enc"));
    auto listed = list("");
    ASSERT_TRUE(listed);
    // The FIFO is still listed, as a non-directory of size 0, although reading it gives nothing.
    // The text is searched because a.txt and sub are in the listing too.
    EXPECT_NE(listed->dump().find(R"({"name":"q","isDirectory":false,"size":0,"downloaded":true})"), std::string::npos);
}

TEST_F(SyncFolderTest, ReadIsCappedAtSixtyFourMebibytesAndCopyIsNot) {
    // Sparse files: their size without writing their bytes.
    fs::path big = sync() / "big";
    // resize_file needs an existing file, so an empty one is made first.
    write_file(big, "");
    fs::resize_file(big, store::kFolderReadLimit);
    auto at_limit = read("big");
    ASSERT_TRUE(at_limit && at_limit->is_string());
    const std::string& text = at_limit->get_ref<const std::string&>();
    // Base64 writes four characters for each three bytes begun. For 64 MiB, 67108864 bytes, that
    // is 22369622 groups and 89478488 characters.
    EXPECT_EQ(text.size(), (store::kFolderReadLimit + 2) / 3 * 4);
    EXPECT_TRUE(text.starts_with("AAAAAAAA"));
    // The limit leaves one byte over after whole groups of three, so the text ends in two padding
    // signs; a lost or extra byte at the end would change that.
    EXPECT_TRUE(text.ends_with("AA=="));

    // One byte over the limit gives null, not a shortened text, so the page cannot take a part for
    // the whole.
    fs::resize_file(big, store::kFolderReadLimit + 1);
    EXPECT_EQ(outcome(read("big")), "null");

    auto copied = copy_out("big", "big.enc");
    ASSERT_TRUE(copied && copied->is_string());
    EXPECT_EQ(fs::file_size(staging() / "big.enc"), store::kFolderReadLimit + 1);
    // The file is all zero bytes, so the expected digest can be computed from a string of that
    // length, one byte past what a read allows.
    EXPECT_EQ(copied->get<std::string>(), sha256_hex(std::string(store::kFolderReadLimit + 1, '\0')));
}

// A file that grows while it is read: the answer is its first bytes up to the limit, not nothing.
TEST_F(SyncFolderTest, AFileGrowingPastTheLimitGivesItsFirstBytes) {
    std::string content(5000, '\0');
    // The letters run through the alphabet, so a piece that is skipped or read twice shows up in
    // the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    write_file(sync() / "growing", content);
    struct Case {
        // What an earlier look at the file is supposed to have reported. The real file stays at
        // 5000 bytes; only this number varies.
        std::uint64_t size_seen;
        std::uint64_t limit;
        // The smaller of 5000 and the limit in each case, whatever size was seen: with 100 seen
        // and a limit of 1000, 1000 bytes are expected.
        std::size_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {100, 1000, 1000},    // grew past the limit since its size was taken
             {0, 1000, 1000},      // a size of nothing, as some special files report
             {1000, 1000, 1000},   // exactly at the limit when looked at
             {100, 8000, 5000},    // grew, but stays under the limit
             {5000, 8000, 5000},   // did not change
             {9000, 10000, 5000},  // shrank
         }) {
        SCOPED_TRACE(std::to_string(c.size_seen) + " seen, limit " + std::to_string(c.limit));
        // Opened again for each case, so that reading starts at the first byte and not where the
        // last case stopped.
        store::UniqueFd fd(::open((sync() / "growing").c_str(), O_RDONLY | O_CLOEXEC));
        auto bytes = store::read_capped(fd.get(), c.size_seen, c.limit);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content.substr(0, c.expected));
    }
}

TEST_F(SyncFolderTest, StagedNamesAreCheckedBeforeAnythingElse) {
    store::SyncFolderState other_state;
    auto no_data_dir = env_with_data_dir(std::unexpected(store::DbError::io("no home")));
    // These break the naming rule one way each: wrong or missing ending, empty stem, upper case,
    // underscore, second dot, slash, empty name, and a stem of 81 letters.
    for (const std::string& name : std::vector<std::string>{
             "x.txt", "x", ".enc", "A.ENC", "a_b.enc", "a.b.enc", "a/b.enc", "../x.enc", "", std::string(81, 'a') + ".enc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(copy_out("a.txt", name)), "bad_path");
        // An unknown token would give no_access, and the missing data folder in the next call
        // would give failed. Getting bad_path from both shows that the name is judged before
        // either.
        EXPECT_EQ(outcome(copy_out_of("/never/remembered", "a.txt", name)), "bad_path");
        EXPECT_EQ(outcome(store::sync_folder_copy_out(other_state, no_data_dir, token_, "a.txt", name)), "bad_path");
    }
    // Not even the staging folder has been created, since the calls stopped at the name.
    EXPECT_FALSE(fs::exists(staging()));
    // The same call with a good name does fail on the data folder, which shows that the earlier
    // bad_path answers were hiding that error.
    EXPECT_EQ(outcome(store::sync_folder_copy_out(other_state, no_data_dir, token_, "a.txt", "x.enc")), "failed");
}

// ---- what the commands answer ----

TEST_F(SyncFolderTest, ReadGivesBase64OrNull) {
    write_file(sync() / "empty", "");
    EXPECT_EQ(outcome(read("a.txt")), R"("aGVsbG8=")");
    EXPECT_EQ(outcome(read("empty")), R"("")");
    // The empty path names the sync folder itself, which like any directory has no contents to
    // read. "a.txt/x" goes through a file as if it were a folder and counts as missing.
    for (std::string nothing : {"", "sub", "missing", "sub/missing", "missing/x", "a.txt/x"}) {
        EXPECT_EQ(outcome(read(nothing)), "null") << nothing;
    }
}

// The raw read is the same read without the base64, and the digest is of what it gives: same
// bytes, same nothing, same refusals.
TEST_F(SyncFolderTest, ARawReadAndADigestAnswerAsTheBase64Read) {
    write_file(sync() / "empty", "");
    std::string binary(70000, '\0');
    // 7919 is odd, so each run of 256 bytes holds all 256 values, including zero bytes and bytes
    // that are not valid text.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 256);
    write_file(sync() / "sub" / "binary", binary);
    fs::create_symlink(outside() / "secret.txt", sync() / "abs_link");
    fs::path big = sync() / "big";
    write_file(big, "");
    fs::resize_file(big, store::kFolderReadLimit + 1);
    fs::create_directories(outside() / "elsewhere");
    auto other = store::sync_folder_pick(state_, env_, outside() / "elsewhere");
    ASSERT_TRUE(other);
    // This token was valid a moment ago and its folder still exists, so the no_access below comes
    // from forgetting it, not from a missing folder.
    const std::string forgotten = (*other)["token"].get<std::string>();
    ASSERT_TRUE(store::sync_folder_forget(state_, env_, forgotten));

    struct Case {
        std::string token;
        std::string path;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {token_, "a.txt", R"("aGVsbG8=")"},
             {token_, "empty", R"("")"},
             {token_, "sub/binary", ordered_json(store::base64(std::vector<std::uint8_t>(binary.begin(), binary.end()))).dump()},
             {token_, "sub", "null"},
             {token_, "missing", "null"},
             {token_, "a.txt/x", "null"},
             {token_, "big", "null"},
             {token_, "../outside/secret.txt", "bad_path"},
             {token_, "/etc/passwd", "bad_path"},
             {token_, "abs_link", "bad_path"},
             {forgotten, "a.txt", "no_access"},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(outcome(read_in(c.token, c.path)), c.expected);
        // The same expected text serves both reads, because the raw result is turned into base64
        // by outcome before the comparison.
        auto raw = store::sync_folder_read_bytes(state_, env_, c.token, c.path);
        EXPECT_EQ(outcome(raw), c.expected);
        // The digest is of the bytes a read gives, and nothing where it gives nothing.
        std::string digest = !raw ? std::string(raw.error().code())
                             : !*raw ? "null"
                                     : ordered_json(sha256_hex(std::string((*raw)->begin(), (*raw)->end()))).dump();
        EXPECT_EQ(outcome(store::sync_folder_digest(state_, env_, c.token, c.path)), digest);
    }
    // The loop derives its digests from the raw read, so it would not notice both being wrong
    // together; these two are compared with fixed values.
    EXPECT_EQ(outcome(store::sync_folder_digest(state_, env_, token_, "a.txt")), ordered_json(kHelloSha256).dump());
    EXPECT_EQ(outcome(store::sync_folder_digest(state_, env_, token_, "empty")), ordered_json(kEmptySha256).dump());
    store::SyncFolderState broken;
    auto no_data_dir = env_with_data_dir(std::unexpected(store::DbError::io("no home")));
    EXPECT_EQ(outcome(store::sync_folder_read_bytes(broken, no_data_dir, token_, "a.txt")), "failed");
}

// A file read in pieces gives the bytes of the whole read, piece by piece; what the whole read
// refuses or gives nothing for, each piece does alike.
TEST_F(SyncFolderTest, AReadOfOneRangeGivesThatPieceOfTheWholeRead) {
    // 70001 is not a multiple of the piece size, so the last piece is a short one: seventeen
    // pieces of 4096 bytes, then 369.
    std::string binary(70001, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 256);
    write_file(sync() / "binary", binary);
    fs::path big = sync() / "big";
    write_file(big, "");
    fs::resize_file(big, store::kFolderReadLimit + 1);
    // Reads through the raw command with a range; the base64 form is compared with it at the end.
    auto piece = [&](const std::string& path, std::uint64_t offset, std::uint64_t length) {
        return store::sync_folder_read_bytes(state_, env_, token_, path, store::ByteRange{offset, length});
    };
    std::string joined;
    for (std::uint64_t offset = 0; offset <= binary.size(); offset += 4096) {
        auto got = piece("binary", offset, 4096);
        ASSERT_TRUE(got && *got);
        // The last piece is cut at the end of the file and is not padded to the length asked for.
        EXPECT_EQ((*got)->size(), std::min<std::size_t>(4096, binary.size() - offset));
        joined.append((*got)->begin(), (*got)->end());
    }
    EXPECT_EQ(joined, binary);
    // Offset 1 and length 3 mean the bytes at 1, 2 and 3; the end iterator at 4 is not included.
    EXPECT_EQ(outcome(piece("binary", 1, 3)), ordered_json(store::base64(std::vector<std::uint8_t>(binary.begin() + 1, binary.begin() + 4))).dump());
    // A range that begins past the end gives an empty piece, not null: null stays reserved for a
    // file that cannot be read at all.
    EXPECT_EQ(outcome(piece("binary", binary.size() + 10, 5)), R"("")");
    EXPECT_EQ(outcome(piece("binary", store::kFolderReadLimit, 5)), R"("")");
    EXPECT_EQ(outcome(piece("missing", 0, 5)), "null");
    // The limit is judged by the size of the whole file, so even five bytes of a file one byte too
    // large are refused.
    EXPECT_EQ(outcome(piece("big", 0, 5)), "null");
    EXPECT_EQ(outcome(piece("../outside/secret.txt", 0, 5)), "bad_path");
    // The base64 read of a range answers alike.
    for (const auto& [path, offset, length] : std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
             {"binary", 1, 3}, {"binary", 65536, 65536}, {"binary", 80000, 5}, {"missing", 0, 5}, {"big", 0, 5}, {"../outside/secret.txt", 0, 5}}) {
        SCOPED_TRACE(path + " " + std::to_string(offset));
        // The second case begins inside the file and asks for more than is left, so both reads
        // give only its last 4465 bytes.
        EXPECT_EQ(outcome(store::sync_folder_read(state_, env_, token_, path, store::ByteRange{offset, length})), outcome(piece(path, offset, length)));
    }
}

TEST_F(SyncFolderTest, AFileThatCannotBeOpenedFailsAReadAndCopiesAsNull) {
    // Permission bits do not stop root, so the refused open could not be produced.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
    write_file(sync() / "locked", "x");
    fs::permissions(sync() / "locked", fs::perms::none);
    // The two commands report the same refused open differently: a read gives an error, a copy
    // gives null and leaves no staged file behind.
    EXPECT_EQ(outcome(read("locked")), "failed");
    EXPECT_EQ(outcome(copy_out("locked", "x.enc")), "null");
    EXPECT_FALSE(fs::exists(staging() / "x.enc"));
}

TEST_F(SyncFolderTest, CopyOutStagesTheBytesAndGivesTheirDigest) {
    write_file(sync() / "empty", "");
    std::string pattern;
    // The pattern repeats after 251 bytes, a prime, so it never lines up with buffers sized in
    // powers of two. A block copied twice, left out or put in the wrong place would change the
    // contents.
    for (std::size_t i = 0; i < 3 * 1024 * 1024 + 5; ++i) pattern += static_cast<char>(i * 7 % 251);
    write_file(sync() / "sub" / "large", pattern);
    // The older staged text is longer than "hello", so a copy that only wrote over its beginning
    // would leave a visible tail.
    ASSERT_TRUE(store::StagedFiles(staging()).write("a.enc", store_test::bytes_of("an older and longer content"), false));

    EXPECT_EQ(outcome(copy_out("a.txt", "a.enc")), std::string("\"") + kHelloSha256 + "\"");
    EXPECT_EQ(read_file(staging() / "a.enc"), "hello") << "the copy replaces what was staged";
    // An empty source is still a file: it gives a digest and an empty staged file, where a missing
    // one gives null and stages nothing.
    EXPECT_EQ(outcome(copy_out("empty", "empty.enc")), std::string("\"") + kEmptySha256 + "\"");
    EXPECT_TRUE(fs::exists(staging() / "empty.enc"));
    EXPECT_EQ(read_file(staging() / "empty.enc"), "");
    EXPECT_EQ(outcome(copy_out("sub/large", "large-1.enc")), "\"" + sha256_hex(pattern) + "\"");
    EXPECT_EQ(read_file(staging() / "large-1.enc"), pattern);
    EXPECT_EQ(read_file(sync() / "sub" / "large"), pattern) << "the source is left as it was";

    for (std::string nothing : {"missing", "", "sub"}) {
        EXPECT_EQ(outcome(copy_out(nothing, "none.enc")), "null") << nothing;
    }
    EXPECT_FALSE(fs::exists(staging() / "none.enc"));
}

TEST_F(SyncFolderTest, ListShowsEntriesAndCloudPlaceholders) {
    // A name of the form ".NAME.icloud" is listed as NAME, with size 0 and not downloaded.
    // ".icloud" and "..icloud" have nothing left in the middle, so they stay ordinary files with
    // their real 11 bytes.
    for (const char* name : {".photo.jpg.icloud", ".x.icloud", ".icloud", "..icloud"}) write_file(sync() / name, "placeholder");
    fs::create_symlink("../outside/secret.txt", sync() / "out_link");
    fs::create_symlink("sub", sync() / "dir_link");
    // The byte ff is not valid UTF-8, so the listing shows the replacement character in its place.
    write_file(sync() / "\xff-name", "12");
    // Holds a quote, a backslash, a line break and a control character, each of which JSON must
    // escape.
    write_file(sync() / "q\"uote\\back\nline\x01", "");

    auto listed = list("");
    ASSERT_TRUE(listed && listed->is_array());
    std::vector<std::string> entries;
    for (const auto& entry : *listed) entries.push_back(entry.dump());
    // The order of directory entries is not fixed, so both lists are sorted before they are
    // compared.
    std::sort(entries.begin(), entries.end());
    struct stat sub_info {};
    // A directory's own size depends on the file system, so the expected value is asked for here
    // and not written out.
    ASSERT_EQ(::lstat((sync() / "sub").c_str(), &sub_info), 0);
    const std::string sub_size = std::to_string(sub_info.st_size);
    // A link's size is the length of its target text: 3 for "sub" and 21 for
    // "../outside/secret.txt".
    std::vector<std::string> expected{
        R"({"name":"..icloud","isDirectory":false,"size":11,"downloaded":true})",
        R"({"name":".icloud","isDirectory":false,"size":11,"downloaded":true})",
        R"({"name":"a.txt","isDirectory":false,"size":5,"downloaded":true})",
        R"({"name":"q\"uote\\back\nline\u0001","isDirectory":false,"size":0,"downloaded":true})",
        R"({"name":"dir_link","isDirectory":false,"size":3,"downloaded":true})",  // a link shows as itself
        R"({"name":"out_link","isDirectory":false,"size":21,"downloaded":true})",
        R"({"name":"photo.jpg","isDirectory":false,"size":0,"downloaded":false})",
        R"({"name":"sub","isDirectory":true,"size":)" + sub_size + R"(,"downloaded":true})",
        R"({"name":"x","isDirectory":false,"size":0,"downloaded":false})",
        R"({"name":"�-name","isDirectory":false,"size":2,"downloaded":true})",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    // The text the page receives is written as the entries are read, in the JSON library's own form.
    auto text = store::sync_folder_list(state_, env_, token_, "");
    ASSERT_TRUE(text);
    // Parsing and dumping again must give the same text, which fails on extra spaces or on escapes
    // written differently from the library's.
    EXPECT_EQ(text->text, ordered_json::parse(text->text).dump());

    // Something missing and something that is not a folder both give an empty list, not an error.
    for (std::string empty : {"missing", "a.txt", "sub/missing"}) EXPECT_EQ(outcome(list(empty)), "[]") << empty;
    // The link is shown as a non-directory above, yet listing through it works because its target
    // stays inside the folder.
    EXPECT_EQ(outcome(list("dir_link")), R"([{"name":"b.txt","isDirectory":false,"size":4,"downloaded":true}])");
}

TEST_F(SyncFolderTest, AFolderThatIsGoneAnswersMissingAndEmpty) {
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, token_)), R"({"status":"ok"})");
    // Moves the whole folder away; the remembered path stays in the list but leads nowhere.
    fs::rename(sync(), temp_.path() / "moved");
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, token_)), R"({"status":"missing"})");
    EXPECT_EQ(outcome(list("")), "[]");
    EXPECT_EQ(outcome(list("sub")), "[]");
    EXPECT_EQ(outcome(read("a.txt")), "null");
    EXPECT_EQ(outcome(copy_out("a.txt", "a.enc")), "null");
    EXPECT_FALSE(fs::exists(staging() / "a.enc"));

    // A file at the remembered path counts as missing, just like no entry at all.
    write_file(sync(), "now a file");
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, token_)), R"({"status":"missing"})");
    EXPECT_EQ(outcome(list("")), "[]");
    fs::remove(sync());
    // The remembered path itself may be a link, even an absolute one; the refusal of absolute
    // links concerns entries inside the folder.
    fs::create_directory_symlink(temp_.path() / "moved", sync());
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, token_)), R"({"status":"ok"})");
    // A path that was not remembered gives no_access, so the page can tell it from a remembered
    // folder that is gone.
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, "/never/remembered")), R"({"status":"no_access"})");
}

// ---- the remembered set ----

TEST_F(SyncFolderTest, TokensMatchComponentByComponent) {
    const std::string parent = canonical_.substr(0, canonical_.rfind('/'));
    struct Case {
        std::string token;
        bool accepted;
    };
    // Doubled slashes, "." parts and trailing slashes do not matter, but ".." is not resolved. A
    // parent or a child of the folder is no match, and the name with a letter cut off or "-x"
    // added shows that a shared beginning of the text is not enough.
    for (const Case& c : std::vector<Case>{
             {canonical_, true},
             {canonical_ + "/", true},
             {canonical_ + "//", true},
             {canonical_ + "/.", true},
             {parent + "/./sync", true},
             {parent + "//sync", true},
             {"/" + canonical_, true},
             {canonical_ + "/..", false},
             {canonical_ + "/sub", false},
             {parent, false},
             {canonical_.substr(0, canonical_.size() - 1), false},
             {canonical_ + "-x", false},
             {canonical_.substr(1), false},  // relative
             {"sync", false},
             {"", false},
             {"/", false},
         }) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, c.token)), c.accepted ? R"({"status":"ok"})" : R"({"status":"no_access"})");
        EXPECT_EQ(outcome(read_in(c.token, "a.txt")), c.accepted ? R"("aGVsbG8=")" : "no_access");
        // Two characters are enough here: "[{" begins a listing with an entry, and "no" begins
        // no_access.
        EXPECT_EQ(outcome(list_in(c.token, "sub")).substr(0, 2), c.accepted ? "[{" : "no");
        if (!c.accepted) {
            EXPECT_EQ(outcome(copy_out_of(c.token, "a.txt", "a.enc")), "no_access");
            // Forgetting an unknown token answers just like a successful forget; that it changed
            // nothing is checked on the file after the loop.
            EXPECT_EQ(outcome(store::sync_folder_forget(state_, env_, c.token)), "null");
        }
    }
    EXPECT_FALSE(fs::exists(staging() / "a.enc"));
    EXPECT_EQ(read_file(list_file()), "[\"" + canonical_ + "\"]") << "no refused token changed the list";
}

TEST_F(SyncFolderTest, TheListFileIsOneSortedCompactArray) {
    const fs::path r = temp_.path() / "r";
    fs::create_directories(r / "a" / "b");
    fs::create_directories(r / "a-b");
    fs::create_directory_symlink(r / "a", temp_.path() / "link-to-a");
    const std::string rc = fs::canonical(r).string();
    // Four picks but only three folders: "a/../a" resolves to "a", which is already in the list.
    // Unlike a token, a picked path may contain "..".
    for (const fs::path& folder : {r / "a-b", r / "a" / "b", r / "a", r / "a" / ".." / "a"}) {
        ASSERT_TRUE(store::sync_folder_pick(state_, env_, folder)) << folder;
    }
    EXPECT_EQ(outcome(store::sync_folder_pick(state_, env_, temp_.path() / "link-to-a")),
              R"({"token":")" + rc + R"(/a","name":"a"})") << "a link is remembered as its target";
    // A folder sorts before a sibling named like it with more after a hyphen.
    const std::string expected = "[\"" + rc + "/a\",\"" + rc + "/a/b\",\"" + rc + "/a-b\",\"" + canonical_ + "\"]";
    EXPECT_EQ(read_file(list_file()), expected);
    // Readable and writable by the owner alone, since the list names folders of that user.
    EXPECT_EQ(fs::status(list_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> in_data;
    for (const auto& entry : fs::directory_iterator(data())) in_data.push_back(entry.path().filename().string());
    EXPECT_EQ(in_data, std::vector<std::string>{"sync-folders.json"}) << "no temporary file is left behind";

    // The next process finds the same folders; a forget there is seen by the one after.
    store::SyncFolderState next;
    EXPECT_EQ(outcome(store::sync_folder_check(next, env_, rc + "/a-b")), R"({"status":"ok"})");
    EXPECT_EQ(outcome(store::sync_folder_forget(next, env_, rc + "/a/b/")), "null");
    EXPECT_EQ(outcome(store::sync_folder_check(next, env_, rc + "/a/b")), R"({"status":"no_access"})");
    // Shows that the forget reached the file and not only the memory of the state that made it.
    store::SyncFolderState after;
    EXPECT_EQ(outcome(store::sync_folder_check(after, env_, rc + "/a/b")), R"({"status":"no_access"})");
    EXPECT_EQ(outcome(store::sync_folder_check(after, env_, rc + "/a")), R"({"status":"ok"})");
    EXPECT_EQ(read_file(list_file()), "[\"" + rc + "/a\",\"" + rc + "/a-b\",\"" + canonical_ + "\"]");
}

TEST_F(SyncFolderTest, ABrokenListFileCountsAsEmptyAndIsReplacedByTheNextPick) {
    const std::string valid = "[\"" + canonical_ + "\"]";
    // Written back in order, each path in one spelling.
    const std::string with_elsewhere = store::ComponentOrder{}("/elsewhere", canonical_)
                                           ? "[\"/elsewhere\",\"" + canonical_ + "\"]"
                                           : "[\"" + canonical_ + "\",\"/elsewhere\"]";
    struct Case {
        std::string text;
        bool remembered;
    };
    // One entry of the wrong type discards the whole list, including the valid path beside it. The
    // second case is valid but has a trailing slash, which is gone when the list is saved again.
    for (const Case& c : std::vector<Case>{
             {valid, true},
             {"[\"" + canonical_ + "/\",\"/elsewhere\"]", true},
             {"{}", false},
             {"42", false},
             {"[", false},
             {"", false},
             {"\"" + canonical_ + "\"", false},
             {"[\"" + canonical_ + "\",1]", false},
             {"[null]", false},
             {"{\"folders\":[\"" + canonical_ + "\"]}", false},
         }) {
        SCOPED_TRACE(c.text);
        write_file(list_file(), c.text);
        // A new state for each case, so that the text just written is what gets loaded.
        store::SyncFolderState fresh;
        EXPECT_EQ(outcome(store::sync_folder_check(fresh, env_, token_)),
                  c.remembered ? R"({"status":"ok"})" : R"({"status":"no_access"})");
        ASSERT_TRUE(store::sync_folder_pick(fresh, env_, sync()));
        // Only the second case expects both folders. A broken list is replaced by the picked
        // folder alone, and the first case stays as it was.
        EXPECT_EQ(read_file(list_file()), c.remembered && c.text != valid ? with_elsewhere : valid);
    }
    // No list file at all counts as an empty list, not as an error.
    fs::remove(list_file());
    store::SyncFolderState none;
    EXPECT_EQ(outcome(store::sync_folder_check(none, env_, token_)), R"({"status":"no_access"})");
}

TEST_F(SyncFolderTest, PickAndForget) {
    // No path at all and a relative one both answer null, as if nothing was picked; a full path to
    // a missing folder is an error.
    EXPECT_EQ(outcome(store::sync_folder_pick(state_, env_, std::nullopt)), "null") << "cancelled";
    EXPECT_EQ(outcome(store::sync_folder_pick(state_, env_, fs::path("relative/folder"))), "null") << "not a local path";
    EXPECT_EQ(outcome(store::sync_folder_pick(state_, env_, temp_.path() / "missing")), "failed");
    EXPECT_EQ(outcome(store::sync_folder_pick(state_, env_, sync())), R"({"token":")" + canonical_ + R"(","name":"sync"})");
    EXPECT_EQ(read_file(list_file()), "[\"" + canonical_ + "\"]") << "picked twice, remembered once";

    EXPECT_EQ(outcome(store::sync_folder_forget(state_, env_, token_ + "/")), "null");
    // The file stays behind with an empty list after the last folder is forgotten.
    EXPECT_EQ(read_file(list_file()), "[]");
    EXPECT_EQ(outcome(read("a.txt")), "no_access");
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, token_)), R"({"status":"no_access"})");
    // With the file removed, a second forget that saved anyway would create it again and be
    // noticed.
    fs::remove(list_file());
    EXPECT_EQ(outcome(store::sync_folder_forget(state_, env_, token_)), "null");
    EXPECT_FALSE(fs::exists(list_file())) << "forgetting nothing saves nothing";

    // The root directory has no last component.
    EXPECT_EQ(outcome(store::sync_folder_pick(state_, env_, fs::path("/"))), R"({"token":"/","name":""})");
}

TEST_F(SyncFolderTest, AFailedSaveKeepsTheFolderForThisProcess) {
    // A file where a parent folder is needed makes the data folder impossible to create, even for
    // root, which permission bits would not stop.
    write_file(temp_.path() / "blocker", "a file where the data folder should be");
    auto blocked = env_with_data_dir(temp_.path() / "blocker" / "data");
    store::SyncFolderState state;
    EXPECT_EQ(outcome(store::sync_folder_pick(state, blocked, sync())), "failed");
    // The pick reported an error, yet the folder was added in memory and can be read through this
    // state. A new state would not know it, because nothing was saved.
    EXPECT_EQ(outcome(store::sync_folder_read(state, blocked, token_, "a.txt")), R"("aGVsbG8=")");

    // A path that is not UTF-8 cannot be written to the list; the file stays as it was.
    fs::create_directory(temp_.path() / "\xff");
    EXPECT_EQ(outcome(store::sync_folder_pick(state_, env_, temp_.path() / "\xff")), "failed");
    EXPECT_EQ(read_file(list_file()), "[\"" + canonical_ + "\"]");
    // The replacement character is how such a name looks once turned into text. A token spelled
    // that way must not match the folder whose real name is the byte ff.
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, fs::canonical(temp_.path()).string() + "/\xEF\xBF\xBD")),
              R"({"status":"no_access"})");
}

TEST_F(SyncFolderTest, AnUnusableHolderOrDataFolderFails) {
    store::SyncFolderState state;
    auto no_data_dir = env_with_data_dir(std::unexpected(store::DbError::io("no home")));
    EXPECT_EQ(outcome(store::sync_folder_check(state, no_data_dir, token_)), "failed");
    // The data folder's own error text is passed on unchanged, not replaced by a general one.
    EXPECT_EQ(store::sync_folders(state, no_data_dir).error().text, "no home");

    try {
        // The exception leaves the block while the state is still locked. A change may have
        // stopped half-way, so the state counts as unusable from then on.
        auto held = state_.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    // The token, the list and the folder are all still good, so this failure comes from the state
    // alone.
    EXPECT_EQ(outcome(store::sync_folder_check(state_, env_, token_)), "failed");
    EXPECT_EQ(outcome(read("a.txt")), "failed");
}

}  // namespace
