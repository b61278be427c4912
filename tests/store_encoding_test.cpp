// UTF-8 checks and repair: what the page receives must always be valid JSON text.
#include "store/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// A sequence that starts well and breaks off is replaced as a whole, so E2 82 gives one mark. A
// byte that can't continue what came before counts by itself: C0 can't start a sequence and AF
// can't stand alone, so C0 AF gives two.
TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        bool valid;
        std::string repaired;
    };
    // Some literals are split because a hex escape takes in each hex digit after it: without the
    // split, the b after \xFF would become part of the escape.
    for (const Case& c : std::vector<Case>{
             {"plain ascii text, longer than eight bytes", true, "plain ascii text, longer than eight bytes"},
             {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91"},
             {"a\xFF" "b", false, "a" + r + "b"},
             {"\xC0\xAF", false, r + r},                  // overlong
             {"\xE0\x80\xAF", false, r + r + r},          // overlong, three bytes
             {"\xED\xA0\x80", false, r + r + r},          // a surrogate
             {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
             {"\xE2\x82", false, r},                      // cut short at the end
             {"\xE2\x82" "x", false, r + "x"},
             {"\xF0\x9F\x94" "abcdefgh", false, r + "abcdefgh"},
         }) {
        EXPECT_EQ(store::is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        std::string out;
        store::append_utf8_lossy(out, c.bytes);
        EXPECT_EQ(out, c.repaired) << testing::PrintToString(c.bytes);
        // By default nlohmann's dump throws on invalid UTF-8, so one byte left unrepaired would
        // fail here.
        EXPECT_NO_THROW(nlohmann::json(out).dump()) << "strict JSON output accepts the repaired text";
    }
}

TEST(Base64, PaddedStandardAlphabet) {
    auto encode = [](std::initializer_list<std::uint8_t> bytes) { return store::base64(std::vector<std::uint8_t>(bytes)); };
    EXPECT_EQ(encode({}), "");
    EXPECT_EQ(encode({1}), "AQ==");
    EXPECT_EQ(encode({1, 2}), "AQI=");
    EXPECT_EQ(encode({1, 2, 3}), "AQID");
    EXPECT_EQ(encode({0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(store::hex_lower(std::vector<std::uint8_t>{0x00, 0xAB, 0x0F}), "00ab0f");
}

}  // namespace
