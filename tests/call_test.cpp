// Argument resolution and answers of a command call, seen as the page would see them.
#include "commands/call.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "commands/table.h"
#include "config/command_grants.h"

namespace {

struct Answer {
    int status = 0;
    std::string body;
};

// A call whose answer lands in an Answer once the main context has run.
std::pair<host::Call, std::shared_ptr<Answer>> make_call(const std::string& name,
                                                         std::variant<std::string, std::vector<std::uint8_t>> payload) {
    auto answer = std::make_shared<Answer>();
    auto resolver = framework::Resolver::to_response([answer](framework::SchemeResponse response) {
        answer->status = response.status;
        answer->body.assign(response.body.begin(), response.body.end());
    });
    auto* app = reinterpret_cast<host::App*>(0x1);  // readers never touch the application
    return {host::Call(*app, framework::Invocation(name, std::move(payload), resolver)), answer};
}

Answer settle(const std::shared_ptr<Answer>& answer) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return *answer;
}

TEST(Call, RefusalTextsNameKeyAndCommand) {
    struct Case {
        const char* command;
        const char* args;
        const char* key;
        const char* kind;  // u64, u32, text, values, optional
        const char* refusal;
    };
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
        if (kind == "u32") read = call.u64("offset") && call.u32(c.key);
        if (kind == "text") read = call.text(c.key).has_value();
        if (kind == "values") read = call.text("sql") && call.values(c.key);
        if (kind == "optional") read = call.optional_text(c.key).has_value();
        if (kind == "optional_u64") read = call.optional_u64(c.key).has_value();
        if (kind == "flag") read = call.optional_flag(c.key).has_value();
        EXPECT_FALSE(read) << c.args;
        auto got = settle(answer);
        EXPECT_EQ(got.status, 400) << c.args;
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
        auto value = call.optional_text("snapshotFor");
        ASSERT_TRUE(value) << args;
        EXPECT_FALSE(*value) << args;
    }
    auto [call, answer] = make_call("db_import_begin", std::string(R"({"snapshotFor":"v1","more":1})"));
    EXPECT_EQ(call.optional_text("snapshotFor"), std::optional<std::optional<std::string>>(std::string("v1")));

    for (const char* args : {"{}", R"({"bytes":null,"fresh":null})"}) {
        auto [call, answer] = make_call("db_import_begin", std::string(args));
        EXPECT_EQ(call.optional_u64("bytes"), std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>()));
        EXPECT_EQ(call.optional_flag("fresh"), std::optional<bool>(false));
    }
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
    call.ok(nlohmann::json{{"exists", true}});
    auto got = settle(answer);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, R"({"code":"io","message":"disk gone"})");
}

TEST(Call, ArgumentsNestedAMillionDeepAreRefusedBeforeAnythingWalksThem) {
    const std::string depth(1'000'000, '[');
    const std::string args = R"({"sql":"select 1","params":)" + depth + std::string(depth.size(), ']') + "}";
    auto [call, answer] = make_call("db_all", args);
    EXPECT_FALSE(call.text("sql"));
    EXPECT_FALSE(call.values("params"));
    EXPECT_EQ(settle(answer).body,
              nlohmann::json("invalid args `sql` for command `db_all`: the arguments are nested more than 64 levels deep").dump());
}

TEST(Call, AnswersHoldingInvalidUtf8StayJson) {
    auto [call, answer] = make_call("open_saved_website", std::string("{}"));
    call.fail_text("The opener could not start \xff\xfe");
    auto got = settle(answer);
    ASSERT_TRUE(nlohmann::json::accept(got.body)) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body), "The opener could not start \xEF\xBF\xBD\xEF\xBF\xBD");

    auto [db_call, db_answer] = make_call("db_all", std::string("{}"));
    db_call.ok_ordered(nlohmann::ordered_json::array({{{"t", "\xc3("}}}));
    EXPECT_TRUE(nlohmann::json::accept(settle(db_answer).body));
}

TEST(Commands, TableMatchesTheGrantedNamesExactly) {
    std::vector<std::string> names;
    for (const auto& command : host::command_table()) names.emplace_back(command.name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> granted(config::kProgramCommands.begin(), config::kProgramCommands.end());
    EXPECT_EQ(names, granted);
    EXPECT_EQ(host::command_table()[38].name, "lock_fresh_page");
    EXPECT_EQ(host::command_table()[38].runs, host::Runs::Main);
    EXPECT_EQ(host::command_table()[39].runs, host::Runs::Main);
    using namespace std::string_view_literals;
    for (auto name : {"db_All"sv, "db_all "sv, " db_all"sv, "db_al"sv, "plugin:event|listen"sv, ""sv, "db_all\0x"sv,
                      "db_all\0"sv}) {
        EXPECT_EQ(host::find_command(name), nullptr) << name;
    }
}

}  // namespace
