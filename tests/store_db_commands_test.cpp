// The database commands as the page calls them: the lock, the first use, import sessions, the
// staged files around them, every error code, and the cache wipe.
#include "store/db_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "store_support.h"

namespace {

using store_test::bytes_of;
using store_test::error_code_of;
using Json = nlohmann::ordered_json;

// Gives each test its own folder, secret store and command state. The tests call the commands in
// the order a page would; a second DbState on the same env_ plays the part of the next process,
// which shares the disk and the secrets but no open connection.
class DbCommandsTest : public testing::Test {
protected:
    std::filesystem::path data() const { return temp_.path() / "data"; }
    std::filesystem::path staging() const { return data() / "import-files"; }
    // A failed assertion in here leaves only this helper; the test that called it runs on.
    void stage(const std::string& name, const std::string& body) {
        ASSERT_TRUE(store::import_stage_write(env_, store::StageWriteRequest{name, "0", true, bytes_of(body)}));
    }

    store_test::TempDir temp_;
    store_test::FakeSecrets secrets_;
    // Built from temp_ and secrets_, so it has to be declared after them. Tests change secrets_ or
    // replace a directory function later to make the commands fail.
    store::StoreEnv env_ = store_test::fake_env(temp_.path(), secrets_);
    store::DbState state_;
};

TEST_F(DbCommandsTest, SampleImportEndToEnd) { store_test::run_sample_import(state_, env_); }

TEST_F(DbCommandsTest, FirstCommandClearsStagedFilesOfAnEarlierProcess) {
    std::filesystem::create_directories(staging());
    store_test::write_file(staging() / "old.enc", "left over");
    // Even a read that fails for want of a database counts as the first use: it clears the folder
    // and leaves a VaultDb in the state.
    auto rows = store::db_all(state_, env_, "SELECT 1", Json::array());
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().code, "no-database");
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_TRUE(state_.lock()->has_value());
}

TEST_F(DbCommandsTest, BeginWhileASessionRunsKeepsItsStagedFiles) {
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v TEXT);"));
    stage("mine.enc", "payload");
    // A begin normally empties the staging folder, so the running session has to be noticed before
    // that happens. Otherwise the refused call would delete mine.enc and the insert below would
    // fail.
    auto second = store::db_import_begin(state_, env_, "other-vault");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "An import is already running.");
    // A parameter of the form {"stagedFile": name} binds the content of that file, so the row
    // reads back as payload and not as the name.
    auto run = store::db_run(state_, env_, "INSERT INTO t VALUES (?)", Json::parse(R"([{"stagedFile": "mine.enc"}])"));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(store::db_all(state_, env_, "SELECT v FROM t", Json::array())->dump(), R"([{"v":"payload"}])");
}

TEST_F(DbCommandsTest, SessionEndsClearTheStagedFiles) {
    stage("before.enc", "x");
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(staging() / "before.enc")) << "begin starts with an empty folder";
    stage("during.enc", "x");
    ASSERT_TRUE(store::db_import_commit(state_, env_));
    // The commit removes the folder itself, not just the files in it.
    EXPECT_FALSE(std::filesystem::exists(staging()));

    // Staging needs no session, so files can pile up without one. A commit with nothing to finish
    // reports an error and still clears them.
    stage("loose.enc", "x");
    auto commit = store::db_import_commit(state_, env_);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().to_json().dump(), R"({"code":"import","message":"There's no import to finish."})");
    EXPECT_FALSE(std::filesystem::exists(staging())) << "emptied all the same";

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    stage("during.enc", "x");
    EXPECT_EQ(store::db_import_abort(state_, env_)->dump(), "null");
    EXPECT_FALSE(std::filesystem::exists(staging()));
    // An abort with no session running succeeds with the same answer, so it can be sent twice.
    EXPECT_EQ(store::db_import_abort(state_, env_)->dump(), "null");
}

TEST_F(DbCommandsTest, CloseLeavesAnOpenSessionReadable) {
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v); INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(store::db_import_commit(state_, env_));
    ASSERT_TRUE(store::db_import_begin(state_, env_, "v-1"));
    // Closing must not take the data away from a page that is still reading: the next reads answer
    // as before, though a session is open.
    EXPECT_EQ(store::db_close(state_, env_)->dump(), "null");
    EXPECT_EQ(store::db_first(state_, env_, "SELECT v FROM t", Json::array())->dump(), R"({"v":1})");
    // No match is not an error: the single-row read gives null and the list read gives an empty
    // array.
    EXPECT_EQ(store::db_first(state_, env_, "SELECT v FROM t WHERE 0", Json::array())->dump(), "null");
    EXPECT_EQ(store::db_all(state_, env_, "SELECT v FROM t WHERE 0", Json::array())->dump(), "[]");
    EXPECT_TRUE(std::filesystem::exists(data() / "snapshots"));
}

TEST_F(DbCommandsTest, PoisonedLockFailsEveryLaterCommand) {
    try {
        // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
        auto lock = state_.lock();
        throw std::runtime_error("a holder failed half-way");
    } catch (const std::runtime_error&) {
    }
    // All three commands run while the list is being built, before the first check. An open, a
    // read and an abort must give the same error, so none of them may go on with a state that was
    // left half changed.
    for (auto result : {store::db_open(state_, env_), store::db_all(state_, env_, "SELECT 1", Json::array()),
                        store::db_import_abort(state_, env_)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_json().dump(), R"({"code":"io","message":"The database lock was poisoned"})");
    }
    // Staging takes no DbState, so it still works after the lock is poisoned.
    stage("x.enc", "x");
    store::abort_import_on_lock(state_, env_);
    EXPECT_FALSE(std::filesystem::exists(staging())) << "the lock clean-up still clears the staged files";
}

TEST_F(DbCommandsTest, LockCleanupAbortsTheSessionOnly) {
    // With nothing opened yet there is no session to abort, and the clean-up must not count as a
    // first use that creates the database object.
    store::abort_import_on_lock(state_, env_);
    EXPECT_FALSE(state_.lock()->has_value()) << "no VaultDb is created by the lock clean-up";

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v); INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(store::db_import_commit(state_, env_));
    // The bytes of the live file are kept to show that the aborted session never touched it.
    std::string before = store_test::read_file(data() / "vault.sqlite");
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    // The transaction is left open on purpose, so the clean-up has to end a session that is in the
    // middle of a write.
    ASSERT_TRUE(store::db_exec(state_, env_, "BEGIN; INSERT INTO t VALUES (2);"));
    stage("x.enc", "x");

    store::abort_import_on_lock(state_, env_);
    EXPECT_TRUE(store_test::import_leftovers(data()).empty());
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_EQ(store_test::read_file(data() / "vault.sqlite"), before);
    // Reads go back to the live copy, which has only the committed 1. The state stays usable, but
    // a write is refused because no session is running any more.
    EXPECT_EQ(store::db_all(state_, env_, "SELECT v FROM t", Json::array())->dump(), R"([{"v":1}])");
    EXPECT_EQ(error_code_of(store::db_run(state_, env_, "INSERT INTO t VALUES (3)", Json::array())), "read-only");
}

// The dispatcher sends the rows' text; it must be what the documents dump to.
TEST_F(DbCommandsTest, RowTextsAreTheDocumentsDumped) {
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    // The values take in a quote and a non-ASCII letter, a blob, NULL and a fraction, each of
    // which is written to JSON in its own way.
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v); INSERT INTO t (v) VALUES ('a\"é'), (x'00ff'), (NULL), (1.5);"));
    // The queries cover several rows, no rows and a changed column order. Order matters because
    // the documents keep their keys in the order of the columns, and the text has to do the same.
    for (const char* sql : {"SELECT * FROM t ORDER BY id", "SELECT * FROM t WHERE 0", "SELECT v, id FROM t ORDER BY id DESC"}) {
        EXPECT_EQ(store::db_all_text(state_, env_, sql, Json::array())->text, store::db_all(state_, env_, sql, Json::array())->dump()) << sql;
        EXPECT_EQ(store::db_first_text(state_, env_, sql, Json::array())->text, store::db_first(state_, env_, sql, Json::array())->dump()) << sql;
    }
    EXPECT_EQ(store::db_first_text(state_, env_, "SELECT * FROM t WHERE 0", Json::array())->text, "null");
    EXPECT_EQ(store::db_first_text(state_, env_, "SELECT v FROM t ORDER BY id", Json::array())->text, R"({"v":"a\"é"})");
}

TEST_F(DbCommandsTest, UnresolvableDataDirectoryCreatesNothing) {
    // Both commands have to pass this error on unchanged, and resolve the folder before they
    // create a VaultDb.
    env_.data_dir = [] { return std::expected<std::filesystem::path, store::DbError>(std::unexpected(store::DbError::io("no data directory"))); };
    EXPECT_EQ(store::db_open(state_, env_).error().message, "no data directory");
    EXPECT_EQ(store::db_import_begin(state_, env_, std::nullopt).error().message, "no data directory");
    EXPECT_FALSE(state_.lock()->has_value());
}

// Every code the page can receive, each from the command that raises it.
TEST_F(DbCommandsTest, EveryErrorCodeReachesThePage) {
    std::set<std::string> seen;
    // Checks one failure and notes its code. The error has to be an object of exactly two fields
    // with code first. A command that succeeds by mistake ends the lambda early, so its code is
    // missing from the final set as well.
    auto expect = [&](const store::CommandResult& result, const std::string& code) {
        ASSERT_FALSE(result) << code;
        EXPECT_EQ(result.error().code, code);
        auto json = result.error().to_json();
        EXPECT_EQ(json.size(), 2u);
        EXPECT_EQ(json.begin().key(), "code");
        seen.insert(code);
    };
    // These calls depend on there being no live copy and no session, so they have to come before
    // the first import that works.
    expect(store::db_all(state_, env_, "SELECT 1", Json::array()), "no-database");
    expect(store::db_run(state_, env_, "SELECT 1", Json::array()), "read-only");
    expect(store::db_exec(state_, env_, "SELECT 1"), "read-only");
    expect(store::db_transaction(state_, env_, "begin"), "read-only");
    // A word the command does not accept fails as sqlite where begin gave read-only, so the word
    // is checked before the right to write.
    expect(store::db_transaction(state_, env_, "savepoint"), "sqlite");
    expect(store::db_import_commit(state_, env_), "import");

    // While failure is set, the secret store answers with that error. A begin that fails this way
    // leaves no session behind, or the begin further down would be refused as already running.
    secrets_.failure = store::DbError::keyring_unavailable();
    expect(store::db_import_begin(state_, env_, std::nullopt), "keyring-unavailable");
    secrets_.failure = store::DbError::keyring("Item is damaged");
    expect(store::db_import_begin(state_, env_, std::nullopt), "keyring");
    secrets_.failure.reset();

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v UNIQUE); INSERT INTO t VALUES (1);"));
    expect(store::db_run(state_, env_, "INSERT INTO t VALUES (?)", Json::parse(R"([{"stagedFile": "gone.enc"}])")), "io");
    expect(store::db_run(state_, env_, "INSERT INTO t VALUES (1)", Json::array()), "sqlite");
    ASSERT_TRUE(store::db_import_commit(state_, env_));
    expect(store::db_all(state_, env_, "DELETE FROM t", Json::array()), "read-only");

    // A fresh state has no open connection, so each open has to ask the secret store again and
    // meets whatever is put there.
    store::DbState next_process;
    auto stored = secrets_.secret;
    // The database file exists by now, so a missing secret is an error and not a reason to make a
    // new key.
    secrets_.secret.reset();
    expect(store::db_open(next_process, env_), "key-missing");
    secrets_.secret = std::vector<std::uint8_t>(32, 0x01);
    expect(store::db_open(next_process, env_), "wrong-key");
    // A secret of 31 bytes is rejected as a bad keyring item; one of 32 bytes is tried on the file
    // and found to be the wrong key.
    secrets_.secret = std::vector<std::uint8_t>(31, 0x01);
    expect(store::db_open(next_process, env_), "keyring");
    secrets_.secret = stored;
    // The failed opens left nothing behind in this state: with the right secret back, the same
    // state opens.
    EXPECT_EQ(store::db_open(next_process, env_)->at("exists"), true);

    // The sets have to be equal, so a code that was never raised fails the test just as an
    // unexpected one does.
    EXPECT_EQ(seen, (std::set<std::string>{"read-only", "no-database", "keyring-unavailable", "keyring", "key-missing",
                                           "wrong-key", "import", "sqlite", "io"}));
}

// A batch writes what the same writes sent one by one write, and answers what they answer; a
// statement that comes back binds each write's own values.
TEST_F(DbCommandsTest, BatchWritesWhatSeparateWritesWrite) {
    // The changes field, where present, is the number of rows the write has to affect: 2 for the
    // insert of two rows, 0 for the update of id 99, which matches nothing. The single-row insert
    // text returns with ids 3, 4 and 6, so a value left bound from an earlier use would show up in
    // the table.
    const Json writes = Json::parse(R"j([
        {"sql": "INSERT INTO t (id, v) VALUES (?, ?), (?, ?)", "params": [1, "one", 2, "two"], "changes": 2},
        {"sql": "INSERT INTO t (id, v) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v", "params": [1, "uno"]},
        {"sql": "INSERT INTO t (id, v) VALUES (?, ?)", "params": [3, {"stagedFile": "doc.enc"}], "changes": 1},
        {"sql": "INSERT INTO t (id, v) VALUES (?, ?)", "params": [4, "four"], "changes": 1},
        {"sql": "DELETE FROM t WHERE id = ?", "params": [2]},
        {"sql": "UPDATE t SET v = v WHERE id = ?", "params": [99], "changes": 0},
        {"sql": "INSERT INTO t (id, v) VALUES (?, ?)", "params": [6, null]},
        {"sql": "DELETE FROM t WHERE id = ?", "params": [404], "changes": 0}
    ])j");
    // Reads through the current state, so during a session it shows the session's copy with the
    // writes made so far.
    auto table = [&] { return store::db_all(state_, env_, "SELECT * FROM t ORDER BY id", Json::array())->dump(); };
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"));
    ASSERT_TRUE(store::db_import_commit(state_, env_));
    std::string live = store_test::read_file(data() / "vault.sqlite");

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    stage("doc.enc", "stored text");
    Json one_by_one = Json::array();
    // Collects the answer of each single write in order, to be compared with the array the batch
    // returns.
    for (const auto& write : writes) one_by_one.push_back(*store::db_run(state_, env_, write["sql"].get<std::string>(), write["params"]));
    std::string separate = table();
    // Aborting puts the table back to empty, so the batch starts from the same state as the
    // separate writes. It also clears the staged files, which is why doc.enc is staged again
    // below.
    ASSERT_TRUE(store::db_import_abort(state_, env_));

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    stage("doc.enc", "stored text");
    auto batch = store::db_run_batch(state_, env_, writes);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(batch->dump(), one_by_one.dump());
    EXPECT_EQ(table(), separate);
    // Row 1 went from one to uno by the upsert, row 2 was deleted, row 3 holds the file's content
    // and row 6 holds NULL. Fixing the expected rows keeps two equally wrong runs from passing.
    EXPECT_EQ(separate, R"j([{"id":1,"v":"uno"},{"id":3,"v":"stored text"},{"id":4,"v":"four"},{"id":6,"v":null}])j");
    EXPECT_FALSE(std::filesystem::exists(staging() / "doc.enc")) << "a staged file bound by a batch that stays is gone";
    // An empty batch is valid and answers with an empty list.
    EXPECT_EQ(store::db_run_batch(state_, env_, Json::array())->dump(), "[]");

    // A lock during the session leaves the live copy as it was, batch and all.
    store::abort_import_on_lock(state_, env_);
    EXPECT_EQ(store_test::read_file(data() / "vault.sqlite"), live);
    EXPECT_EQ(error_code_of(store::db_run_batch(state_, env_, writes)), "read-only");
}

// One bad write fails the whole batch: nothing of it stays, the staged files it bound stay for
// another try, and what the session wrote before the batch is kept.
TEST_F(DbCommandsTest, ABadWriteFailsTheWholeBatch) {
    // This write is valid and goes first in each batch. If the undo missed anything, row 5 would
    // be in the table and doc.enc would be gone.
    const std::string good = R"j({"sql": "INSERT INTO t (id, v) VALUES (?, ?)", "params": [5, {"stagedFile": "doc.enc"}], "changes": 1})j";
    struct Case {
        const char* bad;
        const char* code;
    };
    // The cases fail in different ways: SQL that breaks a constraint or names no table, a row
    // count that differs (404 matches nothing, so 1 is wrong), and values that cannot be bound.
    // Then come texts that hold two statements or return rows, statements that would end or open a
    // savepoint or transaction under the batch, and entries of the wrong shape. Two cases keep
    // codes of their own: a missing staged file is io, a name that leaves the folder is import.
    const Case cases[] = {
        {R"j({"sql": "INSERT INTO t (id, v) VALUES (1, 'again')", "params": []})j", "sqlite"},
        {R"j({"sql": "INSERT INTO nowhere VALUES (1)", "params": []})j", "sqlite"},
        {R"j({"sql": "UPDATE t SET v = 'x' WHERE id = ?", "params": [404], "changes": 1})j", "sqlite"},
        {R"j({"sql": "UPDATE t SET v = 'x'", "params": [], "changes": 0})j", "sqlite"},
        {R"j({"sql": "INSERT INTO t (id, v) VALUES (?, ?)", "params": [6, [1]]})j", "sqlite"},
        {R"j({"sql": "INSERT INTO t (id, v) VALUES (?, ?)", "params": [6, {"stagedFile": "gone.enc"}]})j", "io"},
        {R"j({"sql": "INSERT INTO t (id, v) VALUES (?, ?)", "params": [6, {"stagedFile": "../doc.enc"}]})j", "import"},
        {R"j({"sql": "INSERT INTO t (id, v) VALUES (6, 'a'); INSERT INTO t (id, v) VALUES (7, 'b')", "params": []})j", "sqlite"},
        {R"j({"sql": "DELETE FROM t RETURNING id", "params": []})j", "sqlite"},
        {R"j({"sql": "RELEASE db_run_batch", "params": []})j", "sqlite"},
        {R"j({"sql": "COMMIT", "params": []})j", "sqlite"},
        {R"j({"sql": "ROLLBACK TO db_run_batch", "params": []})j", "sqlite"},
        {R"j({"sql": "SAVEPOINT mine", "params": []})j", "sqlite"},
        {R"j({"sql": "PRAGMA rekey = 'x'", "params": []})j", "sqlite"},
        {R"j({"sql": "DELETE FROM t"})j", "sqlite"},
        {R"j({"sql": "DELETE FROM t", "params": [], "changes": -1})j", "sqlite"},
        {R"j({"sql": "DELETE FROM t", "params": [], "more": 1})j", "sqlite"},
        {R"j("DELETE FROM t")j", "sqlite"},
    };
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'kept');"));
    // The page's own transaction stays open through all the cases. Undoing a batch may therefore
    // take back only the batch; a full rollback would lose row 2 as well.
    ASSERT_TRUE(store::db_transaction(state_, env_, "begin"));
    ASSERT_TRUE(store::db_run(state_, env_, "INSERT INTO t VALUES (2, 'in the page''s transaction')", Json::array()));
    const std::string before = store::db_all(state_, env_, "SELECT * FROM t ORDER BY id", Json::array())->dump();
    stage("doc.enc", "stored text");
    for (const auto& c : cases) {
        // Each case starts from the table and the staged file that the case before it had to leave
        // intact, so one leak makes the later cases fail too.
        auto batch = store::db_run_batch(state_, env_, Json::parse("[" + good + ", " + c.bad + "]"));
        ASSERT_FALSE(batch) << c.bad;
        EXPECT_EQ(batch.error().code, c.code) << c.bad;
        EXPECT_EQ(store::db_all(state_, env_, "SELECT * FROM t ORDER BY id", Json::array())->dump(), before) << c.bad;
        EXPECT_TRUE(std::filesystem::exists(staging() / "doc.enc")) << c.bad;
    }
    // The same good write passes alone, which shows that the second entry caused the failures and
    // that the kept file can still be bound.
    ASSERT_TRUE(store::db_run_batch(state_, env_, Json::parse("[" + good + "]")));
    ASSERT_TRUE(store::db_transaction(state_, env_, "commit")) << "the page's transaction is still open";
    // Rows 6 and 7 from the failed batches are absent; row 5 came in once, from the batch that
    // held.
    EXPECT_EQ(store::db_all(state_, env_, "SELECT id FROM t ORDER BY id", Json::array())->dump(), R"j([{"id":1},{"id":2},{"id":5}])j");
}

// The stamp names the live copy's file as it is: the same across opens and processes, new with
// every commit (even one that wrote nothing), and none while a session's copy serves the reads. A
// snapshot's second name changes it too (the file's ctime), which only costs a reader its note.
TEST_F(DbCommandsTest, TheStampFollowsTheLiveCopy) {
    // The return type is a plain value, so the stamp is copied out before the temporary result it
    // lives in is destroyed.
    auto stamp_of_open = [](store::DbState& state, const store::StoreEnv& env) { return store::db_open(state, env)->at("stamp"); };
    EXPECT_EQ(stamp_of_open(state_, env_), nullptr) << "no live copy";
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v); INSERT INTO t VALUES (1);"));
    auto first = store::db_import_commit(state_, env_);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->at("stamp").is_string());
    const Json stamp = first->at("stamp");
    EXPECT_EQ(stamp_of_open(state_, env_), stamp);
    store::DbState next_process;
    // A state that never saw the commit finds the same stamp, so it comes from the file and not
    // from memory.
    EXPECT_EQ(stamp_of_open(next_process, env_), stamp);

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    EXPECT_EQ(stamp_of_open(state_, env_), nullptr) << "reads go to the session's copy";
    ASSERT_TRUE(store::db_import_abort(state_, env_));
    EXPECT_EQ(stamp_of_open(state_, env_), stamp) << "an abort leaves the live copy as it was";

    std::string bytes = store_test::read_file(data() / "vault.sqlite");
    // This session writes nothing. The bytes stay equal while the stamp changes, so the stamp
    // cannot be a digest of the content.
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    auto second = store::db_import_commit(state_, env_);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(store_test::read_file(data() / "vault.sqlite"), bytes) << "the commit wrote the same bytes";
    EXPECT_TRUE(second->at("stamp").is_string());
    EXPECT_NE(second->at("stamp"), stamp);
    // This state opened the earlier copy before the commit replaced it, and still has to report
    // the new stamp.
    EXPECT_EQ(stamp_of_open(next_process, env_), second->at("stamp"));
}

// A commit whose reopen fails has still replaced the live copy; the next open reads it.
TEST_F(DbCommandsTest, CommitWhoseReopenFailsHasLanded) {
    // With a key already stored, the commit has none to store. The failure set before it therefore
    // hits the reopening, after the live copy has been replaced.
    secrets_.secret = std::vector<std::uint8_t>(32, 0x21);
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v); INSERT INTO t VALUES ('landed');"));
    secrets_.failure = store::DbError::keyring_unavailable();
    EXPECT_EQ(error_code_of(store::db_import_commit(state_, env_)), "keyring-unavailable");
    secrets_.failure.reset();
    // The error belongs to that one attempt: once the secret store answers again, the same state
    // opens the new copy.
    EXPECT_EQ(store::db_open(state_, env_)->at("exists"), true);
    EXPECT_EQ(store::db_all(state_, env_, "SELECT v FROM t", Json::array())->dump(), R"([{"v":"landed"}])");
}

// The first import makes the key; it reaches the secret store only with the commit, so an import
// that fails, or cannot store the key, leaves the store and the folder as they were.
TEST_F(DbCommandsTest, ANewKeyIsStoredOnlyByTheCommit) {
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v); INSERT INTO t VALUES (1);"));
    // Neither begin nor the writes have tried to store the key; sets counts the attempts, failed
    // ones included.
    EXPECT_EQ(secrets_.sets, 0);
    EXPECT_FALSE(secrets_.secret);
    ASSERT_TRUE(store::db_import_abort(state_, env_));
    EXPECT_FALSE(secrets_.secret) << "an aborted import stored nothing";

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v); INSERT INTO t VALUES (2);"));
    // Set after the begin, so that the import gets as far as the commit and fails on storing its
    // new key.
    secrets_.failure = store::DbError::keyring_unavailable();
    EXPECT_EQ(error_code_of(store::db_import_commit(state_, env_)), "keyring-unavailable");
    secrets_.failure.reset();
    EXPECT_FALSE(std::filesystem::exists(data() / "vault.sqlite")) << "no copy without the key that opens it";
    // The abort is accepted after the failed commit too, and the open that follows sees a folder
    // with no database, as before the import.
    ASSERT_TRUE(store::db_import_abort(state_, env_));
    EXPECT_EQ(store::db_open(state_, env_)->dump(), R"({"exists":false,"stamp":null})");

    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    ASSERT_TRUE(store::db_exec(state_, env_, "CREATE TABLE t (v); INSERT INTO t VALUES (3);"));
    ASSERT_TRUE(store::db_import_commit(state_, env_));
    // The aborted import adds nothing to the count: 0 for the first, 1 for the one that failed, 1
    // for the last.
    EXPECT_EQ(secrets_.sets, 2) << "one failed store, one that held";
    EXPECT_EQ(store::db_all(state_, env_, "SELECT v FROM t", Json::array())->dump(), R"([{"v":3}])");
}

// SQLCipher leaves a connection failing every later read once one page does not decrypt, also
// after a read that answered (an integrity check reports the page instead of failing); the live
// connection is opened afresh, so a damaged page spoils only the reads that reach it.
TEST_F(DbCommandsTest, ADamagedPageSpoilsOnlyTheReadsThatReachIt) {
    ASSERT_TRUE(store::db_import_begin(state_, env_, std::nullopt));
    // Each of the 600 rows holds 1000 random bytes as 2000 hex digits, about 1.2 million bytes in
    // all. The big table so fills nearly the whole file, while the small one, made first, sits
    // near its start.
    ASSERT_TRUE(store::db_exec(state_, env_,
                               "CREATE TABLE small (v); INSERT INTO small VALUES ('kept');"
                               "CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                               "SELECT i + 1 FROM n WHERE i < 600) INSERT INTO big (body) SELECT hex(randomblob(1000)) FROM n;"));
    ASSERT_TRUE(store::db_import_commit(state_, env_));

    auto live = data() / "vault.sqlite";
    std::string bytes = store_test::read_file(live);
    // Half the page count gives a page well inside the big table, away from the schema and the
    // small table.
    const std::size_t page = 4096, middle = bytes.size() / page / 2;
    // XOR with a value other than zero changes each of the 16 bytes for certain, so the page no
    // longer passes SQLCipher's integrity check.
    for (std::size_t i = 0; i < 16; ++i) bytes[middle * page + 200 + i] ^= 0x5a;
    store_test::write_file(live, bytes);

    struct Case {
        const char* read;
        bool answers;
    };
    // The sum has to read each body and fails on the damaged page. The quick check meets the same
    // page but answers with a report, so a successful answer alone does not prove the connection
    // is still good.
    for (const Case& c : {Case{"SELECT sum(length(body)) AS n FROM big", false}, Case{"PRAGMA quick_check", true}}) {
        SCOPED_TRACE(c.read);
        store::DbState next_process;
        ASSERT_TRUE(store::db_open(next_process, env_));
        EXPECT_EQ(store::db_all(next_process, env_, "SELECT v FROM small", Json::array())->dump(), R"([{"v":"kept"}])");
        // Counted after the open and a first read, so the key reads of the normal start are left
        // out.
        int gets = secrets_.gets;
        auto met = store::db_all(next_process, env_, c.read, Json::array());
        ASSERT_EQ(static_cast<bool>(met), c.answers);
        if (met) {
            EXPECT_NE(met->dump(), R"([{"quick_check":"ok"}])") << "the check found the page";
        }
        // The second read shows that the recovery lasts: it may not need the key again, as the
        // count below confirms.
        for (int i = 0; i < 2; ++i) {
            auto rows = store::db_first(next_process, env_, "SELECT v FROM small", Json::array());
            ASSERT_TRUE(rows) << rows.error().message;
            EXPECT_EQ(rows->dump(), R"({"v":"kept"})");
        }
        EXPECT_EQ(secrets_.gets, gets + 1) << "the key is read once, when the read that met the page reopens the copy";
    }
}

// Has no DbState, because the wipe works on the folders alone and takes neither the database lock
// nor a session.
class CacheWipeTest : public testing::Test {
protected:
    std::filesystem::path cache() const { return temp_.path() / "cache"; }
    store_test::TempDir temp_;
    store_test::FakeSecrets secrets_;
    store::StoreEnv env_ = store_test::fake_env(temp_.path(), secrets_);
};

TEST_F(CacheWipeTest, EmptiesTheCacheWithoutFollowingLinks) {
    std::filesystem::create_directories(cache() / "WebKit" / "deep");
    store_test::write_file(cache() / "WebKit" / "deep" / "f", "x");
    store_test::write_file(cache() / "file", "x");
    std::filesystem::path elsewhere = temp_.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    store_test::write_file(elsewhere / "keep", "x");
    // One link leads to a folder and one to a file. The wipe has to remove both as entries of the
    // cache; following the first would delete the keep file outside it.
    std::filesystem::create_directory_symlink(elsewhere, cache() / "dirlink");
    std::filesystem::create_symlink(elsewhere / "keep", cache() / "filelink");

    EXPECT_EQ(store::cache_wipe(env_)->dump(), "null");
    // Only the contents go; the cache folder itself stays.
    EXPECT_TRUE(std::filesystem::is_directory(cache()));
    EXPECT_TRUE(std::filesystem::is_empty(cache()));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep"));
}

TEST_F(CacheWipeTest, MissingCacheIsNothingToDo) { EXPECT_EQ(store::cache_wipe(env_)->dump(), "null"); }

// Where the data folder is the cache folder or lies below it, the wipe narrows to the caches
// subfolder, so a file next to that subfolder stays. In the third case the data is inside caches
// itself and has to be spared while its neighbour WebKit is removed.
TEST_F(CacheWipeTest, DataInsideTheCacheSurvives) {
    struct Case {
        const char* name;
        std::filesystem::path data;
    };
    for (const Case& c : std::vector<Case>{{"same folder", cache()}, {"below", cache() / "app"},
                                           {"inside caches", cache() / "caches" / "app"}}) {
        SCOPED_TRACE(c.name);
        // The cases use overlapping paths, so each starts with an empty cache and no vault from
        // the one before.
        std::filesystem::remove_all(cache());
        std::filesystem::create_directories(c.data);
        store_test::write_file(c.data / "vault.sqlite", "vault");
        std::filesystem::create_directories(cache() / "caches" / "WebKit");
        store_test::write_file(cache() / "caches" / "WebKit" / "f", "x");
        store_test::write_file(cache() / "stays-outside-caches", "x");
        // The lambda keeps its own copy of the path, so it does not depend on the loop's case
        // object.
        env_.data_dir = [data = c.data] { return std::expected<std::filesystem::path, store::DbError>(data); };

        EXPECT_EQ(store::cache_wipe(env_)->dump(), "null");
        EXPECT_EQ(store_test::read_file(c.data / "vault.sqlite"), "vault");
        EXPECT_FALSE(std::filesystem::exists(cache() / "caches" / "WebKit"));
        EXPECT_TRUE(std::filesystem::exists(cache() / "stays-outside-caches"));
    }
}

TEST_F(CacheWipeTest, UnresolvableDirectoriesAreErrors) {
    // The wipe has to pass this error on as it is, not treat an unknown folder like a missing one,
    // which counts as success.
    env_.cache_dir = [] { return std::expected<std::filesystem::path, store::DbError>(std::unexpected(store::DbError::io("no cache directory"))); };
    EXPECT_EQ(store::cache_wipe(env_).error().to_json().dump(), R"({"code":"io","message":"no cache directory"})");
}

}  // namespace
