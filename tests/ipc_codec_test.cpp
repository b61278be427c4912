// What the page sends, turned into names, arguments and answer texts without a throw or an
// unbounded walk, whatever bytes it chose.
#include "framework/ipc_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/echo.h"

namespace {

using namespace std::string_literals;

// The depth counts only these brackets: nested(2, "1") gives [[1]], and an object wrapped around
// the result adds one more level.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(IpcCodec, NamesOfByteCallsAreDecodedByteForByte) {
    struct Case {
        std::string escaped;
        std::optional<std::string> name;
    };
    // A cut-off or non-hex escape gives nullopt, while an empty input is a valid, empty name. The
    // s suffix on the NUL case keeps the x after it; a plain literal would end at the NUL.
    const Case cases[] = {
        {"db_all", "db_all"},
        {"plugin:event%7Clisten", "plugin:event|listen"},
        {"%ff", "\xff"s},
        {"db_all%00x", "db_all\0x"s},  // a NUL stays, so no other command's name is left
        {"db_all%2", std::nullopt},
        {"%zz", std::nullopt},
        {"%", std::nullopt},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(framework::unescape_name(c.escaped), c.name) << c.escaped;
}

TEST(IpcCodec, TextsWithInvalidUtf8BecomeJsonWithReplacements) {
    EXPECT_EQ(framework::json_string("Command \xff not allowed by ACL"), "\"Command \xEF\xBF\xBD not allowed by ACL\"");
    EXPECT_EQ(framework::json_string("db_all\0x"s), R"("db_all\u0000x")");
    // A lone \xc3 opens a two-byte character that never finishes. The JSON library's default dump
    // throws on it, so json_text has to replace it.
    nlohmann::ordered_json row{{"a", "\xc3"}, {"b", "ok"}};
    auto parsed = nlohmann::json::parse(framework::json_text(row));
    EXPECT_EQ(parsed["a"], "\xEF\xBF\xBD");
    EXPECT_EQ(parsed["b"], "ok");
}

TEST(IpcCodec, EchoesKeepOnlyTheStartOfALongText) {
    const std::string sixty_four(64, 'n');
    const std::string ellipsis = "\u2026";
    struct Case {
        const char* what;
        std::string text;
        std::string echoed;
    };
    // The cut is at 64 bytes but never inside a character: after 63 n's the two-byte é would fill
    // bytes 64 and 65, so it is dropped whole, while after 62 it ends exactly at 64 and stays.
    const Case cases[] = {
        {"a command's name", "db_All", "db_All"},
        {"a NUL inside", "db_all\0x"s, "db_all\0x"s},
        {"64 bytes", sixty_four, sixty_four},
        {"65 bytes", sixty_four + "n", sixty_four + ellipsis},
        {"a character across the cut", std::string(63, 'n') + "\u00e9" + "tc", std::string(63, 'n') + ellipsis},
        {"a character ending at the cut", std::string(62, 'n') + "\u00e9" + "tc", std::string(62, 'n') + "\u00e9" + ellipsis},
        {"50 MB", std::string(50u << 20, 'n'), sixty_four + ellipsis},
    };
    // Failures print the label, since one of the texts is 50 MB.
    for (const auto& c : cases) {
        EXPECT_EQ(framework::echoed(c.text), c.echoed) << c.what;
        EXPECT_EQ(framework::name_refusal(c.text, "not allowed by ACL"), framework::json_string("Command " + c.echoed + " not allowed by ACL"))
            << c.what;
    }
}

TEST(IpcCodec, NestingIsCountedOnTheTextOutsideStrings) {
    EXPECT_FALSE(framework::nested_deeper_than(nested(64), 64));
    EXPECT_TRUE(framework::nested_deeper_than(nested(65), 64));
    // The escaped quote does not end the string, so only the outer brace counts. Taking it for the
    // end would add the four brackets after it and reach 5.
    EXPECT_FALSE(framework::nested_deeper_than(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[\"[[[["})", 3));
    EXPECT_TRUE(framework::nested_deeper_than(R"({"a":{"b":[{"c":1}]}})", 3));
    EXPECT_FALSE(framework::nested_deeper_than("]]]]]][[[", 3)) << "closers without openers count for nothing";
}

TEST(IpcCodec, ArgumentsNestedTooDeeplyAreRefusedUnread) {
    const std::string deep = R"({"sql":"select 1","params":)" + nested(1'000'000) + "}";
    auto refused = framework::parse_arguments(deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the arguments are nested more than 64 levels deep");

    // The object is one level and the arrays 63, which makes exactly the 64 allowed; one more
    // array below makes 65.
    auto deepest = framework::parse_arguments(R"({"params":)" + nested(63, "1") + "}");
    ASSERT_TRUE(deepest);
    EXPECT_EQ(framework::parse_arguments(R"({"params":)" + nested(64, "1") + "}").error(),
              "the arguments are nested more than 64 levels deep");

    EXPECT_EQ(framework::parse_arguments("{\"text\":\"\xff\"}").error(), "the arguments are not valid JSON");
    // Empty text is read as an empty object, not refused as invalid JSON.
    EXPECT_EQ(*framework::parse_arguments(""), nlohmann::ordered_json::object());
}

TEST(IpcCodec, ListenAnswersTheHandlerNumberOnly) {
    EXPECT_EQ(framework::listen_answer(R"({"event":"desktop-menu","handler":7})"), "7");
    // A negative number, a string, a non-object, unparsable text and overly deep nesting all fall
    // back to 0.
    for (std::string args : {R"({"handler":-1})"s, R"({"handler":"7"})"s, "[1]"s, "not json"s, R"({"handler":)" + nested(100'000) + "}"}) {
        EXPECT_EQ(framework::listen_answer(args), "0") << args.substr(0, 40);
    }
}

}  // namespace
