// The transfer's wire format: frames however the bytes arrive, the version choice, and the bodies
// the desktop accepts.
#include "transfer/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using transfer::FrameReader;

// The result is a view that copies nothing, so the string must outlive it. A temporary passed
// straight into a call lives until that whole statement ends, which is long enough for the parsers
// called here.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds the byte stream a sender would produce: each frame's length prefix, then its body, with
// nothing in between. An empty frame still adds its prefix.
std::vector<std::uint8_t> framed(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::vector<std::uint8_t> stream;
    for (const auto& frame : frames) {
        auto length = transfer::frame_length(frame.size());
        stream.insert(stream.end(), length.begin(), length.end());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Takes frames until the reader has no whole one left. Each is copied into its own vector before
// the next call, so the result does not depend on what the reader does with its buffer afterwards.
// An empty frame must not end the loop; only a missing one does.
std::vector<std::vector<std::uint8_t>> drain(FrameReader& reader) {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto frame = reader.next()) out.emplace_back(frame->begin(), frame->end());
    return out;
}

}  // namespace

TEST(Frames, SplitAnywhereOrCoalescedComeOutWholeAndInOrder) {
    const std::vector<std::vector<std::uint8_t>> frames = {
        {1, 2, 3}, {}, std::vector<std::uint8_t>(300, 9), std::vector<std::uint8_t>(transfer::kMaxFrame, 7), {4}};
    // The first three frames fill 5, 2 and 302 bytes, 309 in all, so cutting at each position
    // below 400 covers their prefixes and bodies and the prefix of the largest frame. Beyond that
    // the cut moves 997 bytes at a time to keep the test quick.
    const auto stream = framed(frames);
    // Every split point, the length prefix included.
    for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 400 ? 1 : 997)) {
        FrameReader reader;
        reader.append(std::span(stream).first(cut));
        auto got = drain(reader);
        reader.append(std::span(stream).subspan(cut));
        auto rest = drain(reader);
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, frames) << "split at " << cut;
        // Nothing may stay behind once the last frame is out, or the next frame would start at the
        // wrong byte.
        EXPECT_EQ(reader.pending(), 0u);
    }
    // Byte by byte.
    FrameReader reader;
    std::vector<std::vector<std::uint8_t>> got;
    for (auto byte : stream) {
        // The span points at the loop's own copy of the byte, which is gone on the next pass, so
        // the reader has to store what it is given. Here each length prefix also arrives in
        // halves.
        reader.append(std::span(&byte, 1));
        auto some = drain(reader);
        got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_EQ(got, frames);
}

TEST(Frames, KeepsAtMostOnePartialFrame) {
    FrameReader reader;
    const auto stream = framed({std::vector<std::uint8_t>(1000, 1), std::vector<std::uint8_t>(1000, 2)});
    reader.append(std::span(stream).first(1500));
    ASSERT_TRUE(reader.next());
    EXPECT_FALSE(reader.next());
    // The 1500 bytes hold one whole frame of 1002, a two-byte prefix and 1000 of body. The 498
    // left are the second prefix and 496 bytes of its body, so pending counts prefix bytes too.
    EXPECT_EQ(reader.pending(), 1500u - 1002u);
}

// A 2 wins wherever it stands in the list, while a 1 counts only as the first byte: {1, 3} gives 1
// but {3, 1} gives 0. Zero means no common version, as for an empty list.
TEST(Version, ChosenFromThePhonesList) {
    struct Case {
        std::vector<std::uint8_t> payload;
        int version;
    };
    const Case cases[] = {{{1}, 1}, {{1, 2}, 2}, {{2}, 2}, {{2, 1}, 2}, {{3}, 0}, {{}, 0}, {{3, 1}, 0}, {{1, 3}, 1}, {{3, 2}, 2}};
    for (const auto& c : cases) EXPECT_EQ(transfer::choose_version(c.payload), c.version) << c.payload.size();
}

TEST(Offer, AcceptsOnlyWellFormedOffers) {
    struct Case {
        std::string body;
        int version;
        bool valid;
    };
    // A valid id of exactly 16 characters, the shortest allowed, so that the cases using it can
    // fail only through the vault id or the byte count.
    const std::string copy = R"("copyId":"abcdefghijklmnop")";
    // The byte count runs from 1 to 9007199254740991, which is 2^53 - 1, and must be written as an
    // integer: 5.0 and 5e0 are refused although they equal 5. Version 2 needs a copy id of 16 to
    // 64 letters, digits, hyphens or underscores. Unknown fields such as "other" are ignored.
    const Case cases[] = {
        {R"({"vaultId":"v","bytes":1,)" + copy + "}", 2, true},
        {R"({"vaultId":"v","bytes":9007199254740991,)" + copy + R"(,"other":[1]})", 2, true},
        {R"({"vaultId":"v","bytes":0,)" + copy + "}", 2, false},
        {R"({"vaultId":"v","bytes":9007199254740992,)" + copy + "}", 2, false},
        {R"({"vaultId":"v","bytes":-5,)" + copy + "}", 2, false},
        {R"({"vaultId":"v","bytes":5.0,)" + copy + "}", 2, false},
        {R"({"vaultId":"v","bytes":5e0,)" + copy + "}", 2, false},
        {R"({"vaultId":"v","bytes":"5",)" + copy + "}", 2, false},
        {R"({"vaultId":"","bytes":5,)" + copy + "}", 2, false},
        {R"({"vaultId":7,"bytes":5,)" + copy + "}", 2, false},
        {R"({"bytes":5,)" + copy + "}", 2, false},
        {R"({"vaultId":"v","bytes":5,"copyId":"abcdefghijklmno"})", 2, false},                // 15
        {R"({"vaultId":"v","bytes":5,"copyId":")" + std::string(64, 'a') + "\"}", 2, true},  // 64
        {R"({"vaultId":"v","bytes":5,"copyId":")" + std::string(65, 'a') + "\"}", 2, false},
        {R"({"vaultId":"v","bytes":5,"copyId":"abcdefghijklmn.p"})", 2, false},
        {R"({"vaultId":"v","bytes":5,"copyId":"ABC-def_0123456789"})", 2, true},
        {R"({"vaultId":"v","bytes":5})", 2, false},
        {R"({"vaultId":"v","bytes":5})", 1, true},
        {R"({"vaultId":"v","bytes":5,"copyId":"x.y"})", 1, true},  // not read in version 1
        {R"([1,2])", 2, false},
        {R"(not json)", 1, false},
        {"", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transfer::parse_offer(bytes_of(c.body), c.version).has_value(), c.valid) << c.body << " v" << c.version;
    }
}

TEST(Offer, KeepsItsFields) {
    // The temporary string is gone after this statement, so the checks below need the parsed offer
    // to hold its own text.
    auto v2 = transfer::parse_offer(bytes_of(R"({"vaultId":"vault","bytes":42,"copyId":"abcdefghijklmnop","restarted":true})"), 2);
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->offer.vault_id, "vault");
    EXPECT_EQ(v2->offer.copy_id, "abcdefghijklmnop");
    EXPECT_EQ(v2->offer.bytes, 42u);
    EXPECT_TRUE(v2->restarted);
    auto v1 = transfer::parse_offer(bytes_of(R"({"vaultId":"vault","bytes":42,"copyId":"abcdefghijklmnop","restarted":1})"), 1);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->offer.copy_id, "") << "version 1 has no copy ids";
    EXPECT_FALSE(v1->restarted) << "only a boolean counts";
}

// The outer optional says whether the body was JSON at all, the inner one whether it held a usable
// count. A lone brace leaves the outer empty; -1 and [12] parse, so only the inner is empty.
TEST(End, TellsJsonFromItsValue) {
    EXPECT_FALSE(transfer::parse_end(bytes_of("{")));
    EXPECT_EQ(*transfer::parse_end(bytes_of(R"({"bytes":12})")), std::optional<std::uint64_t>(12));
    EXPECT_EQ(*transfer::parse_end(bytes_of(R"({"bytes":-1})")), std::nullopt);
    EXPECT_EQ(*transfer::parse_end(bytes_of(R"([12])")), std::nullopt);
}

TEST(Key, AtLeastSixteenBytesOfUtf8) {
    EXPECT_FALSE(transfer::valid_key(bytes_of(std::string(15, 'k'))));
    EXPECT_TRUE(transfer::valid_key(bytes_of(std::string(16, 'k'))));
    // Length is counted in bytes: these 16 characters take 22. The literal is split before "e-"
    // because a hex escape takes every hex digit that follows, and the e would become part of
    // \x9F.
    EXPECT_TRUE(transfer::valid_key(bytes_of("p\xC3\xA4sswort-gr\xC3\xBC\xC3\x9F" "e-\xF0\x9F\x94\x91")));
    // Sixteen plain letters come first, so only the encoding can be at fault. The endings are a
    // byte UTF-8 never uses, a lead byte with nothing after it, an overlong zero, a surrogate, and
    // a code point above U+10FFFF.
    for (std::string bad : {std::string(16, 'k') + "\xFF", std::string(16, 'k') + "\xC3", std::string(16, 'k') + "\xC0\x80",
                            std::string(16, 'k') + "\xED\xA0\x80", std::string(16, 'k') + "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(transfer::valid_key(bytes_of(bad))) << bad.size();
    }
}

TEST(Bodies, CompactJson) {
    EXPECT_EQ(transfer::accept_body(0), R"({"from":0})");
    EXPECT_EQ(transfer::ack_body(1'113'806), R"({"at":1113806})");
}
