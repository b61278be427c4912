// The vault database: live copy, import sessions, snapshots, and what survives a failed import.
#include "store/vault_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>

#include "store_support.h"

namespace {

using store_test::FakeKeyStore;
using store_test::FakeSecrets;
using store_test::import_leftovers;
using store_test::read_file;
using Json = nlohmann::ordered_json;

// Each test gets its own temporary folder and in-memory secret store. The tests play the part of
// the system keyring by editing secrets_ directly: clearing or swapping secret, setting failure,
// and reading the gets and sets counters.
class VaultDbTest : public testing::Test {
protected:
    std::filesystem::path data() const { return temp_.path() / "data"; }
    std::filesystem::path live() const { return data() / "vault.sqlite"; }

    // A committed vault with one table and one row.
    void make_vault(store::VaultDb& db) {
        // An ASSERT inside a void helper returns only from the helper, so a test goes on after a
        // failed make_vault and its later checks fail too. No vault id is passed, so this import
        // makes no snapshot. In a store without a key its commit also stores the first one, which
        // is why tests later expect sets to be 1.
        ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
        ASSERT_TRUE(db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO items (body) VALUES ('first');"));
        ASSERT_TRUE(db.import_commit(keys_));
    }

    // Reads through whichever connection VaultDb currently answers from: the import session while
    // one is open, otherwise the live copy. On failure the error code comes back in place of the
    // rows, so a mismatch in a test prints the cause.
    std::string bodies(store::VaultDb& db) {
        auto rows = db.query("SELECT body FROM items ORDER BY id", Json::array(), false);
        return rows ? rows->dump() : rows.error().code;
    }

    store_test::TempDir temp_;
    FakeSecrets secrets_;
    // Must be declared after secrets_, because members are initialised in declaration order and
    // this one is built on it. It works on secrets_ itself, so a test that changes the secret
    // changes what VaultDb reads next.
    FakeKeyStore keys_{secrets_};
};

TEST_F(VaultDbTest, OpenWithoutAVaultReadsNoKeyAndCreatesNothing) {
    store::VaultDb db(data());
    auto state = db.open(keys_);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->exists);
    // With no live file there is nothing to decrypt, so the key store is not asked at all.
    EXPECT_EQ(secrets_.gets, 0);
    EXPECT_FALSE(secrets_.secret);
    EXPECT_FALSE(std::filesystem::exists(live()));
}

TEST_F(VaultDbTest, FirstImportCreatesTheKeyAndAPrivateEncryptedVault) {
    store::VaultDb db(data());
    ASSERT_TRUE(db.import_begin(keys_, "new-vault"));
    EXPECT_EQ(secrets_.sets, 0) << "the key is stored with the commit";
    EXPECT_FALSE(std::filesystem::exists(data() / "snapshots")) << "nothing to snapshot yet";
    ASSERT_TRUE(db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO items (body) VALUES ('secret words');"));
    ASSERT_TRUE(db.import_commit(keys_));
    EXPECT_EQ(secrets_.sets, 1);

    EXPECT_TRUE(db.live_open());
    EXPECT_EQ(bodies(db), R"([{"body":"secret words"}])");
    std::string bytes = read_file(live());
    // An unencrypted SQLite file begins with this text, so its absence shows that the header is
    // encrypted as well as the row content checked next.
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(bytes.find("secret words"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(live()).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(data()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(import_leftovers(data()).empty());

    // The stored key opens the file as a raw key, which is all another program would need.
    sqlite3* raw = nullptr;
    // Goes around VaultDb on purpose. SQLite reads the file lazily, so this open succeeds even for
    // an encrypted file, and the real proof is apply_key below, which has to run before anything
    // is read.
    ASSERT_EQ(sqlite3_open_v2(live().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The span has a fixed extent of 32, so the stored secret has to be exactly the 32 raw key
    // bytes, not a passphrase or an encoded form.
    store::DatabaseKey key(std::span<const std::uint8_t, 32>(secrets_.secret->data(), 32));
    EXPECT_TRUE(store::apply_key(raw, key));
    sqlite3_close(raw);
}

TEST_F(VaultDbTest, LiveCopyRefusesWritesAsReadOnly) {
    store::VaultDb db(data());
    make_vault(db);
    for (const char* sql : {"INSERT INTO items (body) VALUES ('x')", "DELETE FROM items", "CREATE TABLE t (x)",
                            "PRAGMA user_version = 5"}) {
        auto result = db.query(sql, Json::array(), false);
        ASSERT_FALSE(result) << sql;
        EXPECT_EQ(result.error().code, "read-only") << sql;
    }
    EXPECT_EQ(db.run("INSERT INTO items (body) VALUES ('x')", Json::array()).error().code, "read-only");
    EXPECT_EQ(bodies(db), R"([{"body":"first"}])");
}

TEST_F(VaultDbTest, OpenAnswersFromTheOpenConnectionAndFindsKeyProblems) {
    {
        store::VaultDb db(data());
        make_vault(db);
        // Counted after make_vault, because the import itself may read the key. The commit leaves
        // the live connection open, so the open() that follows has no reason to ask for the key
        // again.
        int gets = secrets_.gets;
        ASSERT_TRUE(db.open(keys_));
        EXPECT_EQ(secrets_.gets, gets) << "a second open touches nothing";
    }
    // Kept so the last case can put the right key back; there only the failing key store can
    // explain the error.
    auto stored = secrets_.secret;

    secrets_.secret.reset();
    store::VaultDb no_key(data());
    auto missing = no_key.open(keys_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "key-missing");
    // The single set comes from the commit in make_vault. A key made by open() could not decrypt
    // the existing file, so a missing key has to be reported instead.
    EXPECT_EQ(secrets_.sets, 1) << "no key is created by open";

    // A well-formed key of the right length that did not encrypt this file. The code tells the two
    // cases apart, while the message is the same as for a missing key.
    secrets_.secret = std::vector<std::uint8_t>(32, 0x42);
    store::VaultDb other_key(data());
    auto wrong = other_key.open(keys_);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, "wrong-key");
    EXPECT_EQ(wrong.error().message, missing.error().message);

    secrets_.secret = stored;
    secrets_.failure = store::DbError::keyring_unavailable();
    store::VaultDb no_store(data());
    EXPECT_EQ(no_store.open(keys_).error().code, "keyring-unavailable");
}

TEST_F(VaultDbTest, OpenRemovesAnImportCopyLeftByAnEarlierProcess) {
    store::VaultDb first(data());
    make_vault(first);
    // The import copy can leave SQLite side files next to it, so the cleanup has to cover those
    // names as well as the main file.
    for (const char* name : {"vault.sqlite.importing", "vault.sqlite.importing-journal", "vault.sqlite.importing-wal"}) {
        store_test::write_file(data() / name, "left over");
    }
    store::VaultDb next(data());
    ASSERT_TRUE(next.open(keys_));
    EXPECT_TRUE(import_leftovers(data()).empty());
    EXPECT_EQ(bodies(next), R"([{"body":"first"}])");
}

TEST_F(VaultDbTest, BeginWhileASessionIsOpenChangesNothing) {
    store::VaultDb db(data());
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
    ASSERT_TRUE(db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    // The refused begin must not restart the session. Table t exists only in the running import,
    // so reading it back afterwards shows that the session and its data are still there.
    auto again = db.import_begin(keys_, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_json().dump(), R"({"code":"import","message":"An import is already running."})");
    EXPECT_EQ(db.query("SELECT x FROM t", Json::array(), false)->dump(), R"([{"x":1}])");
}

TEST_F(VaultDbTest, SnapshotIdsAreCheckedBeforeAnyFile) {
    store::VaultDb db(data());
    make_vault(db);
    // A path separator, an empty id, 65 characters, a parent folder and a space. Ids become part
    // of a file name under snapshots/, so they are refused before a path is built from them. The
    // 64-character id at the end is accepted, which fixes the limit between 64 and 65.
    for (std::string id : {std::string("a/b"), std::string(""), std::string(65, 'a'), std::string(".."), std::string("a b")}) {
        auto begun = db.import_begin(keys_, id);
        ASSERT_FALSE(begun) << id;
        EXPECT_EQ(begun.error().message, "That isn't a vault id.");
        // If a refused begin left a session open, the next round would fail with the
        // already-running error instead of the message about the id.
        EXPECT_FALSE(db.import_open());
        EXPECT_TRUE(import_leftovers(data()).empty());
    }
    EXPECT_FALSE(std::filesystem::exists(data() / "snapshots"));
    EXPECT_TRUE(db.import_begin(keys_, std::string(64, 'a')));
}

TEST_F(VaultDbTest, ThirdSnapshotRemovesTheOldestOfThatVaultOnly) {
    store::Millis clock = 1000000000004;
    // The clock is captured by reference, so a test can set or advance the time that goes into
    // snapshot names.
    store::VaultDb db(data(), [&] { return clock; });
    make_vault(db);
    auto snapshots = data() / "snapshots";
    std::filesystem::create_directories(snapshots);
    for (const char* name : {"abc-1000000000001.sqlite", "abc-1000000000002.sqlite", "abc-1000000000003.sqlite",
                             "abc-12x.sqlite", "abd-1000000000001.sqlite", "abc-1-1000000000009.sqlite"}) {
        store_test::write_file(snapshots / name, "old");
    }
    // The begin writes abc-1000000000004, which makes four snapshots of abc. The two newest, 004
    // and 003, stay, while 001 and 002 go. The other three are not counted: 12x is not a number,
    // abd is another vault, and abc-1-1000000000009 belongs to the vault abc-1 although it shares
    // the prefix "abc-".
    ASSERT_TRUE(db.import_begin(keys_, "abc"));

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(snapshots)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"abc-1000000000004.sqlite", "abc-1000000000003.sqlite", "abc-12x.sqlite",
                                           "abd-1000000000001.sqlite", "abc-1-1000000000009.sqlite"}));
    // The snapshot is a byte-for-byte copy of the encrypted live file, so it needs the same key to
    // open.
    EXPECT_EQ(read_file(snapshots / "abc-1000000000004.sqlite"), read_file(live()));
    EXPECT_EQ(std::filesystem::status(snapshots / "abc-1000000000004.sqlite").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(VaultDbTest, SnapshotNamesArePaddedToThirteenDigits) {
    store::VaultDb db(data());
    make_vault(db);
    // The padding makes names of up to 13 digits sort as text in the same order as their times.
    auto path = db.snapshot("abc", 5);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "abc-0000000000005.sqlite");
    // 2 to the power of 64 has 20 digits and does not fit in 64 bits, so Millis has to be wider
    // than that. Padding is a minimum width and must not cut a longer number.
    EXPECT_EQ(db.snapshot("abc", store::Millis{1} << 64)->filename(), "abc-18446744073709551616.sqlite");
}

TEST_F(VaultDbTest, CommitWithoutASessionKeepsTheLiveConnection) {
    store::VaultDb db(data());
    make_vault(db);
    // The check for a session has to come before the live connection is touched, or a stray commit
    // would leave the vault closed. The read below shows it still answers.
    auto committed = db.import_commit(keys_);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "There's no import to finish.");
    EXPECT_EQ(bodies(db), R"([{"body":"first"}])");
}

TEST_F(VaultDbTest, CommittedDataIsReadAndCopiedByTheNextBegin) {
    store::VaultDb db(data());
    make_vault(db);
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
    ASSERT_TRUE(db.exec("INSERT INTO items (body) VALUES ('second');"));
    EXPECT_EQ(bodies(db), R"([{"body":"first"},{"body":"second"}])") << "reads see the session's writes";
    ASSERT_TRUE(db.import_commit(keys_));
    EXPECT_EQ(bodies(db), R"([{"body":"first"},{"body":"second"}])");
    // A new begin copies the live file as the last commit left it, so both rows are there before
    // this session writes anything.
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
    EXPECT_EQ(bodies(db), R"([{"body":"first"},{"body":"second"}])");
}

TEST_F(VaultDbTest, CommitDiscardsATransactionLeftOpen) {
    store::VaultDb db(data());
    make_vault(db);
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
    // Runs outside a transaction, so SQLite commits it to the import copy at once. That is why
    // this row survives while everything after the explicit begin is dropped.
    ASSERT_TRUE(db.exec("INSERT INTO items (body) VALUES ('kept');"));
    ASSERT_TRUE(db.transaction("begin"));
    // Enough to spill pages into the file before the transaction ends.
    ASSERT_TRUE(db.exec("PRAGMA cache_size = 10; CREATE TABLE big (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 20000) INSERT INTO big SELECT randomblob(200) FROM n;"));
    // The table holds about 4 MB against a cache of 10 pages, so uncommitted pages are already in
    // the import file. The commit has to roll them back before the file becomes the live copy; the
    // integrity check below would show pages left half undone.
    ASSERT_TRUE(db.import_commit(keys_));
    EXPECT_EQ(bodies(db), R"([{"body":"first"},{"body":"kept"}])");
    EXPECT_EQ(db.query("SELECT count(*) AS n FROM sqlite_master WHERE name = 'big'", Json::array(), false)->dump(), R"([{"n":0}])");
    EXPECT_EQ(db.query("PRAGMA integrity_check", Json::array(), false)->dump(), R"([{"integrity_check":"ok"}])");
}

// Each way an import can end without a commit leaves the live copy exactly as it was.
TEST_F(VaultDbTest, AbortAndFailureHalfWayLeaveTheLiveCopyByteIdentical) {
    // The first two endings use the same object. The last two replace it with a new VaultDb,
    // standing in for a restart, and differ in whether import_begin or open is the first call to
    // meet what the old session left.
    enum class Ending { Abort, FailedThenAbort, FailedThenNextBegin, FailedThenNextProcess };
    for (Ending ending : {Ending::Abort, Ending::FailedThenAbort, Ending::FailedThenNextBegin, Ending::FailedThenNextProcess}) {
        SCOPED_TRACE(static_cast<int>(ending));
        // Only the folder is reset between rounds. The key stays in secrets_, so from the second
        // round on make_vault imports with a key that is already stored.
        std::filesystem::remove_all(data());
        auto db = std::make_unique<store::VaultDb>(data());
        make_vault(*db);
        std::string before = read_file(live());

        ASSERT_TRUE(db->import_begin(keys_, std::nullopt));
        // Both statements are committed inside the import copy before the transaction starts, so
        // the test also covers finished work that must not reach the live file. The UNIQUE column
        // is there to cause the clash below.
        ASSERT_TRUE(db->exec("CREATE TABLE more (x UNIQUE); INSERT INTO items (body) VALUES ('half');"));
        ASSERT_TRUE(db->transaction("begin"));
        ASSERT_TRUE(db->run("INSERT INTO more VALUES (?)", Json::parse("[1]")));
        if (ending != Ending::Abort) {
            // A constraint failure undoes only its own statement and leaves the transaction open,
            // so the journal checked next exists in all four endings.
            auto clash = db->run("INSERT INTO more VALUES (?)", Json::parse("[1]"));
            ASSERT_FALSE(clash);
            EXPECT_EQ(clash.error().to_json().dump(), R"({"code":"sqlite","message":"UNIQUE constraint failed: more.x"})");
        }
        auto journal = data() / "vault.sqlite.importing-journal";
        ASSERT_TRUE(std::filesystem::exists(journal));
        // The journal holds copies of database pages, so it needs the same owner-only permissions
        // as the import copy.
        EXPECT_EQ(std::filesystem::status(journal).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(std::filesystem::status(data() / "vault.sqlite.importing").permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        switch (ending) {
            case Ending::Abort:
            case Ending::FailedThenAbort:
                ASSERT_TRUE(db->import_abort());
                ASSERT_TRUE(db->import_abort()) << "a second abort is no error";
                break;
            case Ending::FailedThenNextBegin:
                // The new object is built before the assignment destroys the old one, whose
                // session and transaction are still open at that point.
                db = std::make_unique<store::VaultDb>(data());
                ASSERT_TRUE(db->import_begin(keys_, std::nullopt));
                EXPECT_EQ(bodies(*db), R"([{"body":"first"}])");
                ASSERT_TRUE(db->import_abort());
                break;
            case Ending::FailedThenNextProcess:
                db = std::make_unique<store::VaultDb>(data());
                break;
        }
        ASSERT_TRUE(db->open(keys_));
        EXPECT_TRUE(import_leftovers(data()).empty());
        // Comparing bytes is stricter than comparing rows: it also catches a rewrite that leaves
        // the content the same.
        EXPECT_EQ(read_file(live()), before);
        EXPECT_EQ(bodies(*db), R"([{"body":"first"}])");
    }
}

TEST_F(VaultDbTest, KilledProcessLeavesTheLiveCopyByteIdentical) {
    {
        // The inner scope closes the database before the fork, because SQLite connections must not
        // be carried into a child process.
        store::VaultDb db(data());
        make_vault(db);
    }
    std::string before = read_file(live());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FakeSecrets secrets = secrets_;
        FakeKeyStore keys(secrets);
        store::VaultDb db(data());
        // The child avoids test assertions, since their results would be recorded only in its own
        // memory. Failure is passed on through the exit status: a step that fails leads to
        // _exit(1), which the parent tells apart from the expected SIGKILL.
        bool ok = db.import_begin(keys, "abc").has_value() && db.transaction("begin").has_value() &&
                  db.exec("PRAGMA cache_size = 10; CREATE TABLE big (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                          "SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO big SELECT randomblob(200) FROM n;")
                      .has_value();
        // SIGKILL cannot be caught, so no destructor runs and the import copy stays behind with
        // its transaction open and pages already spilled to disk.
        if (ok) ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed before the kill";
    // Without this check the later one for an empty folder could pass because there had been
    // nothing to clean up.
    EXPECT_FALSE(import_leftovers(data()).empty()) << "the killed session left its copy";

    store::VaultDb next(data());
    ASSERT_TRUE(next.open(keys_));
    EXPECT_TRUE(import_leftovers(data()).empty());
    EXPECT_EQ(read_file(live()), before);
    EXPECT_EQ(bodies(next), R"([{"body":"first"}])");
}

// A live copy that cannot be read (the secret store lost the key or holds another, the file was
// cut or overwritten, a folder took its name) must not wedge the store: an import starts from an
// empty database and replaces it, and the old entry is kept in snapshots/, never deleted.
TEST_F(VaultDbTest, AnUnreadableLiveCopyIsReplacedAndKept) {
    enum class Trouble { NoKey, OtherKey, Truncated, Garbage, Folder };
    for (Trouble trouble : {Trouble::NoKey, Trouble::OtherKey, Trouble::Truncated, Trouble::Garbage, Trouble::Folder}) {
        SCOPED_TRACE(static_cast<int>(trouble));
        std::filesystem::remove_all(data());
        // A fresh store per round means make_vault creates a new key each time, so the key changed
        // in one round does not carry over into the next.
        secrets_ = FakeSecrets{};
        {
            store::VaultDb db(data());
            make_vault(db);
        }
        auto key = secrets_.secret;
        switch (trouble) {
            case Trouble::NoKey: secrets_.secret.reset(); break;
            case Trouble::OtherKey: secrets_.secret = std::vector<std::uint8_t>(32, 0x17); break;
            case Trouble::Truncated: std::filesystem::resize_file(live(), 1000); break;
            case Trouble::Garbage: store_test::write_file(live(), std::string(8192, 'g')); break;
            case Trouble::Folder:
                std::filesystem::remove(live());
                // The folder has an entry in it, so a plain remove or a rename over it would fail.
                // The only way to clear the name and keep the content is to move the whole folder.
                std::filesystem::create_directories(live() / "inside");
                break;
        }
        std::string before = trouble == Trouble::Folder ? "" : read_file(live());
        int sets = secrets_.sets;

        store::Millis clock = 1700000000000;
        store::VaultDb db(data(), [&] { return clock; });
        EXPECT_FALSE(db.open(keys_)) << "the copy does not open";
        // Called on the same object whose open() just failed, so that failure must not block an
        // import. A vault id is given, yet the old copy is not filed under it, because what cannot
        // be read cannot be taken for a snapshot of that vault.
        ASSERT_TRUE(db.import_begin(keys_, "v-1"));
        EXPECT_EQ(db.query("SELECT count(*) AS n FROM sqlite_master", Json::array(), false)->dump(), R"([{"n":0}])")
            << "the import starts from an empty database";
        EXPECT_FALSE(std::filesystem::exists(data() / "snapshots")) << "nothing is copied at begin";
        EXPECT_EQ(secrets_.sets, sets) << "no key is stored before the commit";
        ASSERT_TRUE(db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO items (body) VALUES ('restored');"));
        ASSERT_TRUE(db.import_commit(keys_));
        EXPECT_EQ(bodies(db), R"([{"body":"restored"}])");
        // Only a missing key leads to a new one. With OtherKey the store does hold a usable key,
        // so the new vault is encrypted with that one and sets stays the same.
        EXPECT_EQ(secrets_.sets, sets + (trouble == Trouble::NoKey ? 1 : 0));
        if (trouble == Trouble::Truncated || trouble == Trouble::Garbage) {
            EXPECT_EQ(secrets_.secret, key) << "the key stays";
        }

        // A dot stands before the time here, where snapshots have a hyphen. That keeps this name
        // apart from set-aside-1700000000001.sqlite, a snapshot of a vault whose id happens to be
        // set-aside.
        auto kept = data() / "snapshots" / "set-aside.1700000000000.sqlite";
        if (trouble == Trouble::Folder) {
            EXPECT_TRUE(std::filesystem::is_directory(kept / "inside"));
        } else {
            EXPECT_EQ(read_file(kept), before);
        }
        // Later snapshots of the vault never count the set-aside file.
        for (int i = 1; i <= 3; ++i) {
            // Each begin needs a new time to get its own file name. Three snapshots are one more
            // than retention keeps, so it has to delete something, and that must not be the
            // set-aside file.
            clock += 1;
            ASSERT_TRUE(db.import_begin(keys_, "set-aside"));
            ASSERT_TRUE(db.import_abort());
        }
        EXPECT_TRUE(std::filesystem::exists(kept));
    }
}

TEST_F(VaultDbTest, AFreshImportMovesTheLiveCopyInsteadOfCopyingIt) {
    store::Millis clock = 1000000000010;
    store::VaultDb db(data(), [&] { return clock; });
    make_vault(db);
    auto snapshots = data() / "snapshots";
    std::filesystem::create_directories(snapshots);
    for (const char* name : {"abc-1000000000001.sqlite", "abc-1000000000002.sqlite"}) store_test::write_file(snapshots / name, "old");
    std::string before = read_file(live());

    // A begin that is given up keeps nothing: there was no copy to make.
    ASSERT_TRUE(db.import_begin(keys_, "abc", 0, true));
    // The last argument of import_begin asks for an empty start, so the session has no tables
    // although the live copy is readable.
    EXPECT_EQ(db.query("SELECT count(*) AS n FROM sqlite_master", Json::array(), false)->dump(), R"([{"n":0}])");
    ASSERT_TRUE(db.import_abort());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(snapshots), {}), 2);
    EXPECT_EQ(read_file(live()), before);

    ASSERT_TRUE(db.import_begin(keys_, "abc", 0, true));
    ASSERT_TRUE(db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO items (body) VALUES ('new');"));
    ASSERT_TRUE(db.import_commit(keys_));
    EXPECT_EQ(bodies(db), R"([{"body":"new"}])");
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(snapshots)) left.insert(entry.path().filename().string());
    // The commit files the old live copy as abc-1000000000010, the third snapshot of abc, so the
    // oldest, 001, is removed and 002 stays.
    EXPECT_EQ(left, (std::set<std::string>{"abc-1000000000010.sqlite", "abc-1000000000002.sqlite"}));
    EXPECT_EQ(read_file(snapshots / "abc-1000000000010.sqlite"), before);

    // Without a vault id the replaced copy is set aside, out of any vault's retention.
    before = read_file(live());
    clock += 1;
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt, 0, true));
    // Nothing was written in this session, and an empty import still commits and replaces the live
    // copy.
    ASSERT_TRUE(db.import_commit(keys_));
    EXPECT_EQ(read_file(snapshots / "set-aside.1000000000011.sqlite"), before);
}

// A process killed at the commit of an import that did not start from the live copy, just before
// the rename: the live copy is still in place, whole, and its snapshot beside it.
TEST_F(VaultDbTest, AFreshCommitKilledBeforeItsRenameLeavesTheLiveCopy) {
    {
        store::VaultDb db(data());
        make_vault(db);
    }
    std::string before = read_file(live());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FakeSecrets secrets = secrets_;
        FakeKeyStore keys(secrets);
        store::VaultDb db(data());
        db.watch_commit([](std::string_view step) {
            // The commit reports its steps by name, and "renaming" comes just before the import
            // copy takes the live name. Dying here tests the order: if the old file had already
            // left its name, the vault would be gone at this moment.
            if (step == "renaming") ::kill(::getpid(), SIGKILL);
        });
        if (db.import_begin(keys, "abc", 0, true) && db.exec("CREATE TABLE items (body TEXT);")) (void)db.import_commit(keys);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed before the kill";

    EXPECT_EQ(read_file(live()), before);
    store::VaultDb next(data());
    ASSERT_TRUE(next.open(keys_));
    EXPECT_EQ(bodies(next), R"([{"body":"first"}])");
    EXPECT_TRUE(import_leftovers(data()).empty());
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(data() / "snapshots")) kept.push_back(read_file(entry.path()));
    // Exactly one snapshot with the old bytes: it is complete before the rename, so the old vault
    // is on disk under one name or the other at every point.
    EXPECT_EQ(kept, std::vector<std::string>{before});
}

// On a disk that cannot hold the import nothing large is written; the check counts what this
// begin copies and what the page says it will add.
TEST_F(VaultDbTest, AnImportThatCannotFitFailsBeforeWritingAnything) {
    std::uint64_t free = 0;
    // The third argument replaces the free-space query. It reads the variable by reference, so the
    // value is set after construction, first to 1 TiB so that make_vault fits, then per case.
    store::VaultDb db(data(), store::now_millis, [&](const std::filesystem::path&) { return std::expected<std::uint64_t, store::DbError>(free); });
    free = std::uint64_t{1} << 40;
    make_vault(db);
    const std::uint64_t live_bytes = std::filesystem::file_size(live());
    const std::uint64_t spare = store::kImportSpareBytes;
    struct Case {
        std::optional<std::string> snapshot;
        std::uint64_t incoming;
        bool fresh;
        std::uint64_t needed;
    };
    // With a live file of 8192 bytes the first case needs 2 * 8192 + 1000 = 17384 bytes plus the
    // spare, for the snapshot and the import copy. The second makes no snapshot and needs 9192
    // plus the spare. The third starts empty and only moves the old copy at commit, so its vault
    // id adds nothing.
    for (const Case& c : {Case{"abc", 1000, false, 2 * live_bytes + 1000 + spare}, Case{std::nullopt, 1000, false, live_bytes + 1000 + spare},
                          Case{"abc", 5000, true, 5000 + spare}}) {
        SCOPED_TRACE(c.needed);
        // One byte too few is refused and the exact amount is accepted, which pins the comparison
        // as well as the sum.
        free = c.needed - 1;
        auto refused = db.import_begin(keys_, c.snapshot, c.incoming, c.fresh);
        ASSERT_FALSE(refused);
        // The raw string needs the delimiter j because the message ends in a bracket followed by a
        // quote, which would close a plain one.
        EXPECT_EQ(refused.error().to_json().dump(), R"j({"code":"io","message":"No space left on device (os error 28)"})j");
        EXPECT_FALSE(std::filesystem::exists(data() / "snapshots"));
        EXPECT_TRUE(import_leftovers(data()).empty());
        free = c.needed;
        ASSERT_TRUE(db.import_begin(keys_, c.snapshot, c.incoming, c.fresh));
        ASSERT_TRUE(db.import_abort());
        // The accepted begin of the first case leaves a snapshot behind even after the abort, and
        // the next round checks that the folder does not exist.
        std::filesystem::remove_all(data() / "snapshots");
    }
}

// A copy cut short (here by a file-size limit, as a full disk would) never takes a snapshot's or
// the import copy's name and leaves no partial file; retention only ever counts whole snapshots.
TEST_F(VaultDbTest, ACopyCutShortLeavesNoPartialFileAndNoSnapshot) {
    store::Millis clock = 2000000000003;
    store::VaultDb db(data(), [&] { return clock; });
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
    // About 400 KB of random text, so that a limit of half the file size falls well inside the
    // copy.
    ASSERT_TRUE(db.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, body TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                        "SELECT i + 1 FROM n WHERE i < 400) INSERT INTO items (body) SELECT hex(randomblob(500)) FROM n;"));
    ASSERT_TRUE(db.import_commit(keys_));
    auto snapshots = data() / "snapshots";
    std::filesystem::create_directories(snapshots);
    std::string live_bytes = read_file(live());
    for (const char* name : {"abc-2000000000001.sqlite", "abc-2000000000002.sqlite"}) store_test::write_file(snapshots / name, live_bytes);
    // A partial copy a killed process left is no snapshot either.
    store_test::write_file(snapshots / "abc-2000000000009.sqlite.partial", live_bytes.substr(0, 100));

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
    // fails with an error that the store can report.
    auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process can raise it again
    // afterwards.
    small.rlim_cur = live_bytes.size() / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The first call is cut while copying the snapshot, the second, without a vault id, while
    // making the import copy. Both results are checked only after the limit is restored, because a
    // failing ASSERT here would return with the limit still in force for later tests.
    auto snapshot_cut = db.import_begin(keys_, "abc");
    auto copy_cut = db.import_begin(keys_, std::nullopt);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_signal);

    ASSERT_FALSE(snapshot_cut);
    EXPECT_EQ(snapshot_cut.error().code, "io");
    ASSERT_FALSE(copy_cut);
    EXPECT_EQ(copy_cut.error().code, "io");
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(snapshots)) left.insert(entry.path().filename().string());
    // Both old snapshots are still there, so a failed copy does not trigger retention: an old
    // snapshot goes only once a new one is whole.
    EXPECT_EQ(left, (std::set<std::string>{"abc-2000000000001.sqlite", "abc-2000000000002.sqlite", "abc-2000000000009.sqlite.partial"}));
    EXPECT_TRUE(import_leftovers(data()).empty());
    EXPECT_FALSE(db.import_open());

    // Once there is room again the next import works and retention keeps two whole snapshots.
    ASSERT_TRUE(db.import_begin(keys_, "abc"));
    ASSERT_TRUE(db.import_commit(keys_));
    left.clear();
    for (const auto& entry : std::filesystem::directory_iterator(snapshots)) left.insert(entry.path().filename().string());
    // The new snapshot 003 pushes out 001. The partial file is gone as well, and its later time,
    // 009, did not count as a newer snapshot.
    EXPECT_EQ(left, (std::set<std::string>{"abc-2000000000003.sqlite", "abc-2000000000002.sqlite"}));
    for (const auto& name : left) EXPECT_EQ(read_file(snapshots / name), live_bytes) << name;
}

// A read-only folder, or anything else that keeps a leftover import copy from going, must not hide
// a readable vault; the begin that needs the folder says why it cannot run.
TEST_F(VaultDbTest, ALeftoverThatCannotBeRemovedStillLetsTheVaultOpen) {
    {
        store::VaultDb db(data());
        make_vault(db);
    }
    // A folder with something in it cannot be removed like a leftover file, which makes the
    // cleanup fail without changing permissions.
    std::filesystem::create_directories(data() / "vault.sqlite.importing" / "stuck");
    store::VaultDb db(data());
    auto state = db.open(keys_);
    // The error text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->exists);
    EXPECT_EQ(bodies(db), R"([{"body":"first"}])");
    auto begun = db.import_begin(keys_, std::nullopt);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().to_json().dump(), R"j({"code":"io","message":"Is a directory (os error 21)"})j");
    // The failed begin must leave the live connection open, so the vault can still be read
    // afterwards.
    EXPECT_EQ(bodies(db), R"([{"body":"first"}])");
}

TEST_F(VaultDbTest, OpenDuringASessionLeavesTheLiveCopyAlone) {
    {
        store::VaultDb db(data());
        make_vault(db);
    }
    secrets_.secret = std::vector<std::uint8_t>(32, 0x33);  // the copy no longer opens
    store::VaultDb db(data());
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
    int gets = secrets_.gets;
    // Without a session this key would give wrong-key. While an import runs, open() reports the
    // vault as existing and neither asks for the key nor tries the live file.
    auto state = db.open(keys_);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->exists);
    EXPECT_EQ(secrets_.gets, gets);
    EXPECT_FALSE(db.live_open());
}

TEST_F(VaultDbTest, BeginFailsWithTheKeyStoresErrorAndOpensNothing) {
    // A key store that fails is not treated like one without a key: a missing key lets the import
    // go on, as in the NoKey case above, while these errors stop it at begin, before a session or
    // a file exists.
    for (auto failure : {store::DbError::keyring_unavailable(), store::DbError::keyring("Item is damaged")}) {
        secrets_.failure = failure;
        store::VaultDb db(data());
        auto begun = db.import_begin(keys_, std::nullopt);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error().code, failure.code);
        EXPECT_FALSE(db.import_open());
        EXPECT_TRUE(import_leftovers(data()).empty());
    }
}

TEST_F(VaultDbTest, ReadsWithNoConnectionFailAsNoDatabase) {
    store::VaultDb db(data());
    // SELECT 1 needs no table, so the error can only come from there being no connection.
    auto rows = db.query("SELECT 1", Json::array(), false);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().code, "no-database");
}

TEST_F(VaultDbTest, CloseLiveKeepsTheSessionReadable) {
    store::VaultDb db(data());
    make_vault(db);
    ASSERT_TRUE(db.import_begin(keys_, std::nullopt));
    ASSERT_TRUE(db.exec("INSERT INTO items (body) VALUES ('in session');"));
    db.close_live();
    EXPECT_EQ(bodies(db), R"([{"body":"first"},{"body":"in session"}])");
    ASSERT_TRUE(db.import_abort());
    // The abort ends the only connection left. It does not reopen the live copy that close_live()
    // closed, so reads fail until open() is called again.
    EXPECT_EQ(db.query("SELECT 1", Json::array(), false).error().code, "no-database");
}

}  // namespace
