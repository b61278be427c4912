// Argument resolution and answers of a command call, seen as the page would see them.
#include "commands/call.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "app_handle.h"
#include "commands/table.h"
#include "config/command_grants.h"
#include "lock/lock.h"
#include "services/links.h"
#include "store/sync_folder.h"
#include "store_support.h"

namespace {

// A status of 0 means that no answer has come yet; Program::call waits on that. Byte answers land
// in body as well, one character a byte.
struct Answer {
    int status = 0;
    std::string body;
};

using Payload = std::variant<std::string, std::vector<std::uint8_t>>;

// Lands an answer in an Answer once the main context has run.
framework::Resolver resolver_into(const std::shared_ptr<Answer>& answer) {
    // The callback shares ownership of the answer, so it may run after the function that made the
    // call has returned.
    return framework::Resolver::to_response([answer](framework::SchemeResponse response) {
        answer->status = response.status;
        answer->body.assign(response.body.begin(), response.body.end());
    });
}

// A call whose answer lands in an Answer once the main context has run.
std::pair<host::Call, std::shared_ptr<Answer>> make_call(const std::string& name, Payload payload) {
    auto answer = std::make_shared<Answer>();
    auto* app = reinterpret_cast<host::App*>(0x1);  // readers never touch the application
    return {host::Call(*app, framework::Invocation(name, std::move(payload), resolver_into(answer))), answer};
}

Answer settle(const std::shared_ptr<Answer>& answer) {
    // Runs what is pending without waiting for more. An answer that still has to come from another
    // thread could be missed, which is why Program::call blocks instead; with no answer the status
    // stays 0.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return *answer;
}

TEST(Call, RefusalTextsNameKeyAndCommand) {
    struct Case {
        const char* command;
        const char* args;
        const char* key;
        // Picks the reader in the loop below. A kind that no branch knows reads nothing, so the
        // case fails on its status of 0 instead of passing unnoticed.
        const char* kind;  // u64, u32, text, values, optional
        const char* refusal;
    };
    // Some values sit just outside what is accepted: -1 for an unsigned number, 4294967296 for a
    // u32, whose largest value is 4294967295, and 1.5 for a whole number. In the db_all case
    // without params the key itself is missing.
    const Case cases[] = {
        {"import_read", R"({"offset":-1,"length":1})", "offset", "u64",
         "invalid args `offset` for command `import_read`: invalid value: negative integer, expected u64"},
        {"import_read", R"({"offset":0,"length":4294967296})", "length", "u32",
         "invalid args `length` for command `import_read`: invalid value: integer out of range, expected u32"},
        {"import_read", R"({"offset":1.5})", "offset", "u64",
         "invalid args `offset` for command `import_read`: invalid type: floating point, expected u64"},
        {"db_all", R"({"sql":"select 1"})", "params", "values",
         "invalid args `params` for command `db_all`: command db_all missing required key params"},
        {"db_all", R"({"sql":"x","params":{}})", "params", "values",
         "invalid args `params` for command `db_all`: invalid type: map, expected a sequence"},
        {"clipboard_write_secret", R"({"text":12345})", "text", "text",
         "invalid args `text` for command `clipboard_write_secret`: invalid type: integer, expected a string"},
        {"db_import_begin", R"({"snapshotFor":7})", "snapshotFor", "optional",
         "invalid args `snapshotFor` for command `db_import_begin`: invalid type: integer, expected a string or null"},
        {"db_import_begin", R"({"bytes":-5})", "bytes", "optional_u64",
         "invalid args `bytes` for command `db_import_begin`: invalid value: negative integer, expected u64 or null"},
        {"db_import_begin", R"({"bytes":"5"})", "bytes", "optional_u64",
         "invalid args `bytes` for command `db_import_begin`: invalid type: string, expected u64 or null"},
        {"db_import_begin", R"({"fresh":1})", "fresh", "flag",
         "invalid args `fresh` for command `db_import_begin`: invalid type: integer, expected a boolean or null"},
    };
    for (const auto& c : cases) {
        auto [call, answer] = make_call(c.command, std::string(c.args));
        bool read = false;
        std::string kind = c.kind;
        if (kind == "u64") read = call.u64(c.key).has_value();
        // The argument before the faulty one is read first and must be accepted. Had `offset` been
        // refused, && would stop there and the answer would name the wrong key. The values branch
        // does the same with `sql`.
        if (kind == "u32") read = call.u64("offset") && call.u32(c.key);
        if (kind == "text") read = call.text(c.key).has_value();
        if (kind == "values") read = call.text("sql") && call.values(c.key);
        if (kind == "optional") read = call.optional_text(c.key).has_value();
        if (kind == "optional_u64") read = call.optional_u64(c.key).has_value();
        if (kind == "flag") read = call.optional_flag(c.key).has_value();
        EXPECT_FALSE(read) << c.args;
        auto got = settle(answer);
        EXPECT_EQ(got.status, 400) << c.args;
        // The refusal travels as a JSON string, so dump() adds the quotes the page receives.
        EXPECT_EQ(got.body, nlohmann::json(c.refusal).dump()) << c.args;
    }
}

TEST(Call, RefusalsNeverEchoTheValue) {
    auto [call, answer] = make_call("clipboard_write_secret", std::string(R"({"text":["hunter2"]})"));
    EXPECT_FALSE(call.secret_text("text"));
    EXPECT_EQ(settle(answer).body.find("hunter2"), std::string::npos);
}

TEST(Call, OptionalMissingAndNullAreTheSame) {
    for (const char* args : {"{}", R"({"snapshotFor":null})"}) {
        auto [call, answer] = make_call("db_import_begin", std::string(args));
        // There are two layers: the outer optional is empty when the argument was refused, the
        // inner one when no value was given. Here the outer must be filled and the inner empty.
        auto value = call.optional_text("snapshotFor");
        ASSERT_TRUE(value) << args;
        EXPECT_FALSE(*value) << args;
    }
    auto [call, answer] = make_call("db_import_begin", std::string(R"({"snapshotFor":"v1","more":1})"));
    EXPECT_EQ(call.optional_text("snapshotFor"), std::optional<std::optional<std::string>>(std::string("v1")));

    for (const char* args : {"{}", R"({"bytes":null,"fresh":null})"}) {
        auto [call, answer] = make_call("db_import_begin", std::string(args));
        // Spelling out the inner type makes this mean accepted without a value; an empty outer
        // optional would mean refused. A flag needs one layer only, since missing and null both
        // read as false.
        EXPECT_EQ(call.optional_u64("bytes"), std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>()));
        EXPECT_EQ(call.optional_flag("fresh"), std::optional<bool>(false));
    }
    // 123456789012 does not fit in 32 bits, so a reader that narrowed it on the way would fail
    // here.
    auto [given, unused] = make_call("db_import_begin", std::string(R"({"bytes":123456789012,"fresh":true})"));
    EXPECT_EQ(given.optional_u64("bytes"), std::optional<std::optional<std::uint64_t>>(123456789012u));
    EXPECT_EQ(given.optional_flag("fresh"), std::optional<bool>(true));
}

TEST(Call, BytesWhereAValueIsExpected) {
    auto [call, answer] = make_call("import_read", std::vector<std::uint8_t>{1, 2});
    EXPECT_FALSE(call.u64("offset"));
    EXPECT_EQ(settle(answer).body,
              nlohmann::json("invalid args `offset` for command `import_read`: command import_read expected a value "
                             "for key offset but the IPC call used a bytes payload")
                  .dump());
}

TEST(Call, AnswersOnceInTheirForm) {
    auto [call, answer] = make_call("db_open", std::string("{}"));
    call.fail(store::DbError::io("disk gone"));
    // Comes too late: the call has been answered, so this success must not replace the error.
    call.ok(nlohmann::json{{"exists", true}});
    auto got = settle(answer);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, R"({"code":"io","message":"disk gone"})");
}

TEST(Call, ArgumentsNestedAMillionDeepAreRefusedBeforeAnythingWalksThem) {
    // Code that went down these levels by recursion would run out of stack and take the test
    // process with it, so merely getting to the checks below proves something.
    const std::string depth(1'000'000, '[');
    const std::string args = R"({"sql":"select 1","params":)" + depth + std::string(depth.size(), ']') + "}";
    auto [call, answer] = make_call("db_all", args);
    // Reading `sql` already fails although the nesting is in `params`, because the limit holds for
    // the arguments as a whole. The second read fails too, but only the first refusal becomes the
    // answer.
    EXPECT_FALSE(call.text("sql"));
    EXPECT_FALSE(call.values("params"));
    EXPECT_EQ(settle(answer).body,
              nlohmann::json("invalid args `sql` for command `db_all`: the arguments are nested more than 64 levels deep").dump());
}

TEST(Call, AnswersHoldingInvalidUtf8StayJson) {
    auto [call, answer] = make_call("open_saved_website", std::string("{}"));
    // Neither 0xFF nor 0xFE can occur in UTF-8, and nlohmann's dump() throws on such bytes unless
    // told otherwise. Each is replaced by U+FFFD, which is EF BF BD in the expected text.
    call.fail_text("The opener could not start \xff\xfe");
    auto got = settle(answer);
    ASSERT_TRUE(nlohmann::json::accept(got.body)) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body), "The opener could not start \xEF\xBF\xBD\xEF\xBF\xBD");

    auto [db_call, db_answer] = make_call("db_all", std::string("{}"));
    // 0xC3 opens a two-byte character, but "(" cannot continue it. ok_ordered is a separate way to
    // answer and has to cope with such texts too.
    db_call.ok_ordered(nlohmann::ordered_json::array({{{"t", "\xc3("}}}));
    EXPECT_TRUE(nlohmann::json::accept(settle(db_answer).body));
}

TEST(Commands, TableMatchesTheGrantedNamesExactly) {
    std::vector<std::string> names;
    for (const auto& command : host::command_table()) names.emplace_back(command.name);
    // Only the table's names are sorted, so kProgramCommands must itself be in ASCII order. A name
    // missing, added or doubled on one side alone makes the lists differ.
    std::sort(names.begin(), names.end());
    std::vector<std::string> granted(config::kProgramCommands.begin(), config::kProgramCommands.end());
    EXPECT_EQ(names, granted);
    // Positions count from 0, so a command put in or taken out before this one shifts it and fails
    // here.
    EXPECT_EQ(host::command_table()[38].name, "lock_fresh_page");
    EXPECT_EQ(host::command_table()[38].runs, host::Runs::Main);
    EXPECT_EQ(host::command_table()[39].runs, host::Runs::Main);
    using namespace std::string_view_literals;
    // The sv suffix keeps embedded nulls: "db_all\0x" has 8 characters here, while a plain C
    // string would end at "db_all" and be a real command. The others probe case, blanks and
    // cut-off names, as only an exact match may be found.
    for (auto name : {"db_All"sv, "db_all "sv, " db_all"sv, "db_al"sv, "plugin:event|listen"sv, ""sv, "db_all\0x"sv,
                      "db_all\0"sv}) {
        EXPECT_EQ(host::find_command(name), nullptr) << name;
    }
}

// The program's pieces that command bodies reach, over a private data folder; no window, no display.
class Program {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The answer the page receives for one call of `name`, run as the dispatcher runs its body.
    Answer call(const std::string& name, Payload payload, Headers headers = {}) {
        auto answer = std::make_shared<Answer>();
        framework::Invocation invocation(name, std::move(payload), resolver_into(answer));
        invocation.headers = std::move(headers);
        const host::Command* command = host::find_command(name);
        if (!command) {
            ADD_FAILURE() << "no command " << name;
            return {};
        }
        // The body runs directly on this thread: neither the grants nor the command's `runs` are
        // looked at. The loop below then blocks until an answer arrives, so a body that never
        // answers hangs the test.
        command->body(host::Call(app_, std::move(invocation)));
        // Some bodies answer from another thread or from the main loop.
        while (answer->status == 0) g_main_context_iteration(nullptr, TRUE);
        return *answer;
    }

    store::SyncFolderState& folders() { return states_.sync_folders; }
    const store::StoreEnv& env() const { return env_; }
    framework::IpcTransport& ipc() { return ipc_; }
    const std::filesystem::path& root() const { return temp_.path(); }

private:
    // Members are built from top to bottom and destroyed in reverse. The folder comes first
    // because env_ is made from its path, and so it also goes last, after the members that work in
    // it.
    store_test::TempDir temp_;
    store_test::FakeSecrets secrets_;
    store::StoreEnv env_ = store_test::fake_env(temp_.path(), secrets_);
    framework::Application application_{
        {.id = "app.bryndlemar.calltest", .non_unique = true, .on_second_launch = {}, .on_ready = {}, .on_exit = {}}};
    config::AppContext context_{.config = {}, .assets = config::AssetTable({}, nullptr, {}, {}), .window_icon = {},
                                .package = {}, .grants = {}};
    host::ManagedStates states_;
    framework::WorkerPool workers_{"call-test-work", 1};
    framework::WorkerPool reading_{"call-test-read", 1};
    framework::WorkerPool database_{"call-test-db", 1};
    framework::WorkerPool blocking_{"call-test-block", 1};
    framework::IpcTransport ipc_{{}};
    // A web context needs a display; no command body reaches it.
    framework::WebRuntime& web_ = *reinterpret_cast<framework::WebRuntime*>(0x1);
    // Refers to states_, env_, workers_ and database_, so it must stay below them. There is no
    // page here: view and cover give null and the two page actions do nothing.
    host::LockScope lock_{.clipboard = states_.clipboard,
                          .transfer = states_.transfer,
                          .link = states_.link,
                          .db = states_.db,
                          .cause = states_.lock_cause,
                          .store = env_,
                          .workers = workers_,
                          .database = database_,
                          .view = [] { return nullptr; },
                          .cover = [] { return nullptr; },
                          .load_fresh_page = [] {},
                          .hold_input = [] {}};
    framework::PageInput input_;
    host::App app_{.application = application_,
                   .context = context_,
                   .states = states_,
                   .web = web_,
                   .ipc = ipc_,
                   .workers = workers_,
                   .database = database_,
                   .reading = reading_,
                   .blocking = blocking_,
                   .store = env_,
                   .lock = lock_,
                   .input = input_};
};

// Errors echo little: a call with a 1 MB argument answers in under 1 KB, and the part of the
// argument past its first few bytes (here a secret) never comes back.
const std::string kSecret = "hunter2";
// 200 letters come first, then the secret, then 1048576 more letters: 1048783 characters in all.
// An echo from the start would have to run to 207 characters to give the secret away. Must stay
// below kSecret, since constants of one file are initialised in order.
const std::string kLong = std::string(200, 'a') + kSecret + std::string(1u << 20, 'a');

// One call and the start of its expected answer. Only the start is compared, as the place where an
// echoed text is cut off is not part of the check.
struct EchoCase {
    const char* what;
    const char* command;
    Payload payload;
    Program::Headers headers;
    std::string answer_starts;  // what the page receives, as JSON text
};

// The cases run one after another on the same program, so what one changes is there for the next.
// A failure prints at most 200 characters, since a wrong answer could be over a megabyte long.
void expect_short_answers(Program& program, const std::vector<EchoCase>& cases) {
    for (const auto& c : cases) {
        auto got = program.call(c.command, c.payload, c.headers);
        EXPECT_TRUE(got.body.starts_with(c.answer_starts)) << c.what << ": " << got.body.substr(0, 200);
        EXPECT_LT(got.body.size(), 1024u) << c.what;
        EXPECT_EQ(got.body.find(kSecret), std::string::npos) << c.what;
    }
}

std::string args(const nlohmann::json& value) { return value.dump(); }

// The start of a DbError of code "sqlite" whose message starts with `message`.
std::string sqlite_error_start(const std::string& message) {
    std::string quoted = nlohmann::json(message).dump();
    // Dropping the closing quote turns the message into a prefix, so "no such table: aaaa" also
    // matches when more letters follow. Quotes inside the message have been escaped by dump()
    // before this.
    quoted.pop_back();
    return R"({"code":"sqlite","message":)" + quoted;
}

TEST(CommandErrors, DatabaseCommandsEchoTheStartOfTheirSqlAndActionOnly) {
    Program program;
    // The import is begun first, as the tables are made and used in the calls after it. ASSERT is
    // used because the cases below are pointless without t and c.
    ASSERT_EQ(program.call("db_import_begin", "{}").body, "null");
    // A constraint's text in the schema is the page's too, sent in an earlier call.
    ASSERT_EQ(program.call("db_exec", args({{"sql", "CREATE TABLE t (x); CREATE TABLE c (x CHECK (x <> '" + kLong + "'));"}})).body,
              "null");
    const auto none = nlohmann::json::array();
    // Several cases put the long text where SQLite quotes it back in its message: as a table, an
    // unclosed string, a token, a column. For the constraint, the inserted value is the very text
    // that c forbids, so the CHECK fails. In the batch "SELECT 1" is fine, and the second
    // statement brings the error.
    const std::vector<EchoCase> cases = {
        {"a table's name", "db_all", args({{"sql", "SELECT * FROM " + kLong}, {"params", none}}), {},
         sqlite_error_start("no such table: aaaa")},
        {"a string left open", "db_all", args({{"sql", "SELECT '" + kLong}, {"params", none}}), {},
         sqlite_error_start("unrecognized token: \"'aaaa")},
        {"a syntax error's token", "db_first", args({{"sql", "SELEKT" + kLong}, {"params", none}}), {},
         sqlite_error_start("near \"SELEKTaaaa")},
        {"a column's name", "db_run", args({{"sql", "INSERT INTO t (" + kLong + ") VALUES (1)"}, {"params", none}}), {},
         sqlite_error_start("table t has no column named aaaa")},
        {"a constraint's text", "db_run", args({{"sql", "INSERT INTO c VALUES (?)"}, {"params", {kLong}}}), {},
         sqlite_error_start("CHECK constraint failed: x <> 'aaaa")},
        {"a batch", "db_exec", args({{"sql", "SELECT 1; SELECT " + kLong}}), {}, sqlite_error_start("no such column: aaaa")},
        {"a batch of writes", "db_run_batch",
         args({{"writes", {{{"sql", "DELETE FROM " + kLong}, {"params", none}}}}}), {},
         sqlite_error_start("no such table: aaaa")},
        {"a transaction's action", "db_transaction", args({{"action", kLong}}), {},
         sqlite_error_start("Unknown transaction action aaaa")},
        {"a staged file's name", "db_run", args({{"sql", "INSERT INTO t VALUES (?)"}, {"params", {{{"stagedFile", kLong}}}}}),
         {}, R"({"code":"import","message":"That isn't a file an import writes."})"},
    };
    expect_short_answers(program, cases);
    // What fits is echoed as it came.
    EXPECT_EQ(program.call("db_transaction", args({{"action", "BEGIN"}})).body,
              R"({"code":"sqlite","message":"Unknown transaction action BEGIN"})");
    EXPECT_EQ(program.call("db_all", args({{"sql", "SELECT * FROM nowhere"}, {"params", none}})).body,
              R"({"code":"sqlite","message":"no such table: nowhere"})");
}

TEST(CommandErrors, ImportAndStagingCommandsEchoNoName) {
    Program program;
    // A snapshot's vault id is looked at only when there is a copy to snapshot.
    ASSERT_EQ(program.call("db_import_begin", "{}").body, "null");
    // The commit makes that copy; only the start of its answer is compared, up to the stamp's
    // value.
    ASSERT_TRUE(program.call("db_import_commit", "{}").body.starts_with(R"({"stamp":)"));
    const std::string not_staged = R"({"code":"import","message":"That isn't a file an import writes."})";
    // A staged write takes its name from a header and its bytes from the body. The second case
    // sends a short, ordinary name with a JSON body, so that the body is what gets refused.
    const std::vector<EchoCase> cases = {
        {"a staged file's name in a header", "import_stage_write", std::vector<std::uint8_t>{1, 2, 3},
         {{"bd-name", kLong}, {"bd-append", "0"}}, not_staged},
        {"a JSON body", "import_stage_write", args({{"name", kLong}}), {{"bd-name", "a.enc"}, {"bd-append", "0"}},
         R"({"code":"import","message":"Expected raw bytes."})"},
        {"a staged file to delete", "import_stage_delete", args({{"name", kLong}}), {}, not_staged},
        {"a staged file to hash", "import_stage_hash", args({{"name", kLong}}), {}, not_staged},
        {"a snapshot's vault id", "db_import_begin", args({{"snapshotFor", kLong}}), {},
         R"({"code":"import","message":"That isn't a vault id."})"},
    };
    expect_short_answers(program, cases);
}

TEST(CommandErrors, SyncFolderCommandsAnswerBareCodesOrNothing) {
    Program program;
    std::filesystem::create_directories(program.root() / "folder");
    // Remembers a folder that exists, so that the cases with its token get past the token check
    // and fail on their path instead.
    auto remembered = store::sync_folder_pick(program.folders(), program.env(), program.root() / "folder");
    ASSERT_TRUE(remembered);
    const std::string token = remembered->at("token").get<std::string>();
    // With the real token the long path gives null for reads and digests, and a long staged name
    // gives "bad_path" for a copy. With an unknown token, check and list answer "no_access", but
    // forgetting one is no error and gives null.
    const std::vector<EchoCase> cases = {
        {"an unknown token", "sync_folder_check", args({{"token", kLong}}), {}, R"({"status":"no_access"})"},
        {"a path of an unknown token", "sync_folder_list", args({{"token", kLong}, {"path", kLong}}), {}, R"("no_access")"},
        {"a path to read", "sync_folder_read", args({{"token", token}, {"path", kLong}}), {}, "null"},
        {"a path to read as bytes", "sync_folder_read_bytes", args({{"token", token}, {"path", kLong}}), {}, "null"},
        {"a path to read a piece of", "sync_folder_read", args({{"token", token}, {"path", kLong}, {"offset", 0}, {"length", 5}}), {}, "null"},
        {"a path to read a piece of as bytes", "sync_folder_read_bytes",
         args({{"token", token}, {"path", kLong}, {"offset", 7}, {"length", 5}}), {}, "null"},
        {"a path to digest", "sync_folder_digest", args({{"token", token}, {"path", kLong}}), {}, "null"},
        {"a staged name to copy to", "sync_folder_copy_out", args({{"token", token}, {"path", "x"}, {"name", kLong}}), {},
         R"("bad_path")"},
        {"a token to forget", "sync_folder_forget", args({{"token", kLong}}), {}, "null"},
    };
    expect_short_answers(program, cases);
}

TEST(CommandErrors, TransferLinkAndServiceCommandsEchoNothing) {
    Program program;
    // No peer is connected, so sending to one answers "closed"; with no display, copying fails
    // only after the text was accepted as an argument. The channel's refusal names the argument,
    // not its value.
    const std::vector<EchoCase> cases = {
        {"an outcome", "transfer_finish", args({{"outcome", kLong}}), {}, "null"},
        {"a channel", "link_listen", args({{"onEvent", kLong}}), {},
         nlohmann::json("invalid args `onEvent` for command `link_listen`: invalid value: expected a channel").dump()},
        {"a peer in a header", "link_send", std::vector<std::uint8_t>{1}, {{"bd-peer", kLong}}, R"("closed")"},
        {"a web address", "open_saved_website", args({{"url", "https://" + kLong}}), {},
         nlohmann::json(host::links::kNotOpenable).dump()},
        {"a secret to copy", "clipboard_write_secret", args({{"text", kLong}}), {},
         R"("No display to reach the clipboard")"},
        {"an appearance", "window_set_appearance", args({{"appearance", kLong}}), {}, R"("failed")"},
    };
    expect_short_answers(program, cases);
}

TEST(CommandErrors, DispatcherRefusalsEchoNoValueAndOnlyTheStartOfAName) {
    Program program;
    // Four ways to be refused while arguments are read: text that ends inside a string, an array
    // where an object belongs, and two values of the wrong type. In the first two the named key is
    // merely the one being read, since the fault lies in the arguments as a whole.
    const std::vector<EchoCase> cases = {
        {"arguments that are not JSON", "db_all", "{\"sql\":\"" + kLong, {},
         nlohmann::json("invalid args `sql` for command `db_all`: the arguments are not valid JSON").dump()},
        {"arguments that are not an object", "db_exec", args(nlohmann::json::array({kLong})), {},
         nlohmann::json("invalid args `sql` for command `db_exec`: invalid type: sequence, expected a map").dump()},
        {"a value of the wrong type", "db_all", args({{"sql", kLong}, {"params", kLong}}), {},
         nlohmann::json("invalid args `params` for command `db_all`: invalid type: string, expected a sequence").dump()},
        {"a number sent as text", "import_read", args({{"offset", kLong}, {"length", 1}}), {},
         nlohmann::json("invalid args `offset` for command `import_read`: invalid type: string, expected u64").dump()},
    };
    expect_short_answers(program, cases);

    // A byte call named by the page, refused by the transport before any command runs.
    auto answer = std::make_shared<Answer>();
    // Goes to the transport itself, because Program::call looks names up in the table and would
    // find no command to run.
    program.ipc().handle_request({.method = "POST", .path = "/__ipc/" + kLong, .headers = {}, .body = {}, .view = nullptr},
                                 [answer](framework::SchemeResponse response) {
                                     answer->status = response.status;
                                     answer->body.assign(response.body.begin(), response.body.end());
                                 });
    auto got = settle(answer);
    // The first 64 of the 200 letters come back, then an ellipsis (U+2026). Comparing the whole
    // body shows that neither the rest of the name nor the secret follows.
    EXPECT_EQ(got.body, nlohmann::json("Command " + std::string(64, 'a') + "\u2026 not allowed by ACL").dump());
}

}  // namespace
