// The receive session against a phone over real TCP, in the tests' own network: the handshake
// and its versions, every failure with what the phone is told, the timers, the acknowledgements,
// resume, and the local user's operations racing the session's thread.
#include "transfer/receiver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <fstream>
#include <thread>

#include "transfer_support/network.h"
#include "transfer_support/phone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_phone::Kind;
using test_phone::Next;
using test_phone::Phone;
using transfer::Receiver;
using transfer::TransferState;

// The tests build their sizes from this unit, so byte counts follow from piece counts: 16 pieces
// are 1,048,288 bytes, 288 short of a mebibyte, and 17 are 1,113,806.
constexpr std::uint64_t kPiece = transfer::kMaxDataBody;  // 65,518

// Makes a view, not a copy: the text must outlive the span. A temporary string is fine only when
// the span is used up within the same full expression, as in the calls to seal.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string json_of(const TransferState& state) { return state.to_json().dump(); }

// Each receiver made by start() publishes its states into this fixture from its own thread, while
// the test's thread drives the phone and reads them back. Members shared by the two are guarded by
// mutex_, and TearDown ends the sessions before the members go.
class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_NETWORK();
        // The process id and the test's name keep runs side by side, and tests within a run, out
        // of each other's files. Removing the directory first clears what an earlier process with
        // the same id may have left.
        root_ = fs::path(testing::TempDir()) / ("session-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // Once every session has ended none publishes into this fixture any more.
        for (auto& receiver : started_) receiver->cancel();
        fs::remove_all(root_);
    }

    // The fixture does not create this directory, only its parent. A test can therefore take its
    // existence as proof that a session staged something and kept it.
    fs::path staging_dir() const { return root_ / "transfer-incoming"; }

    // Limits short enough that a session that hangs ends within seconds. The linger keeps its
    // default here; tests that depend on it set it themselves, as they do with any other limit
    // they are about.
    static transfer::TransferTimeouts quick() {
        return {.code_lifetime = 5s, .handshake_timeout = 2s, .confirm_timeout = 5s, .idle_timeout = 2s, .keepalive = {}};
    }

    // The callback captures this fixture, so every receiver is also put into started_: a test may
    // drop its own pointer, and TearDown can still cancel the session before the fixture goes.
    std::shared_ptr<Receiver> start(transfer::TransferTimeouts timeouts = quick()) {
        auto started = Receiver::start(staging_dir(), {test_net::kHostAddress}, timeouts,
                                       [this](const TransferState& state) {
                                           // States arrive from the session's thread while the
                                           // test's thread may be reading the list. They are
                                           // stored as JSON text, so each entry is a snapshot that
                                           // later changes cannot touch.
                                           std::lock_guard lock(mutex_);
                                           published_.push_back(json_of(state));
                                           changed_.notify_all();
                                       });
        EXPECT_TRUE(started);
        started_.push_back(*started);
        return *started;
    }

    // Works only while the receiver is waiting: in any other phase std::get throws. A test that
    // needs the code after that phase has to take it beforehand.
    static std::string code(Receiver& receiver) { return std::get<transfer::Waiting>(receiver.state().phase).code; }

    // Reads the code from the receiver's present state, so it must be called before another phone
    // has finished its handshake and before the code is given up.
    static Phone connect(Receiver& receiver) {
        auto phone = Phone::connect(code(receiver));
        EXPECT_TRUE(phone) << (phone ? "" : phone.error());
        return std::move(*phone);
    }

    // Waits until the receiver's state has the phase; its JSON.
    static std::string wait_phase(Receiver& receiver, std::string_view phase, std::chrono::milliseconds timeout = 5s) {
        // A steady clock keeps the limit right even if the wall clock is set while a test runs.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto json = receiver.state().to_json();
            // On a timeout the last state is returned all the same, so the caller's comparison
            // fails and prints the phase the session was stuck in. Polling can miss a phase
            // shorter than the 5 ms sleep; tests that care about passing states look into
            // published_ instead.
            if (json["phase"] == phase || std::chrono::steady_clock::now() > end) return json.dump();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Folds runs of the same phase into one entry, since progress publishes "transferring" an
    // unpredictable number of times. "confirm" is exempt, because its repetition means something:
    // confirmedHere has changed. So waiting, confirm, confirm, preparing, transferring,
    // transferring gives five entries.
    std::vector<std::string> phases() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& text : published_) {
            auto phase = nlohmann::json::parse(text)["phase"].get<std::string>();
            if (out.empty() || out.back() != phase || phase == "confirm") out.push_back(phase);
        }
        return out;
    }

    // Returns a copy made under the lock, so the caller can search it while the session goes on
    // publishing.
    std::vector<std::string> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }

    // A phone through the handshake with both confirmations in: the state is preparing.
    Phone confirmed(Receiver& receiver, std::vector<std::uint8_t> versions = {1, 2}) {
        Phone phone = connect(receiver);
        EXPECT_TRUE(phone.handshake(versions));
        // The wait has to come before confirm(): a confirmation given before the handshake is
        // through is dropped, and the session would then stay in "confirm".
        EXPECT_EQ(nlohmann::json::parse(wait_phase(receiver, "confirm"))["phase"], "confirm");
        receiver.confirm();
        // Takes the desktop's CONFIRM off the connection, so that the next message a test reads is
        // the answer to what the test itself sends.
        EXPECT_TRUE(phone.expect(Kind::Confirm));
        EXPECT_TRUE(phone.send(Kind::Confirm));
        EXPECT_EQ(wait_phase(receiver, "preparing"), R"({"phase":"preparing"})");
        return phone;
    }

    fs::path root_;
    // Shared ownership keeps the receivers alive past the test's own scope, until TearDown has
    // cancelled them.
    std::vector<std::shared_ptr<Receiver>> started_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Every published state in order, as JSON, over all receivers of the test. A test that starts
    // several and looks at the order has to clear it in between.
    std::vector<std::string> published_;
};

// Reads the rest of the connection: true when it ends in order, false on a reset or when no end
// comes within the time.
bool ends_in_order(Phone& phone, std::chrono::milliseconds timeout = 10s) {
    auto& socket = phone.socket();
    // What is read is thrown away; only the way the stream ends counts.
    std::vector<std::uint8_t> buffer(65'536);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd waiting{socket.fd(), POLLIN, 0};
        // The time left is worked out anew on each round, so a peer that keeps trickling bytes
        // cannot stretch the limit. Poll's 0 (time is up) and -1 (error) both count as no orderly
        // end.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        auto read = socket.read(buffer);
        if (read.status == transfer::Socket::Read::Status::End) return true;
        if (read.status == transfer::Socket::Read::Status::Error) return false;
    }
}

// DATA frames of `size` bytes in all, sealed one after another, to be written in one go.
std::vector<std::uint8_t> data_stream(Phone& phone, std::uint64_t size) {
    std::vector<std::uint8_t> stream;
    // Allows 64 bytes of framing for each full piece, so that appending seldom has to move tens of
    // megabytes. It is only a reservation: a wrong estimate costs time, not correctness.
    stream.reserve(size + size / kPiece * 64);
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::uint64_t at = 0; at < size; at += kPiece) {
        // The last piece holds what remains. For 64 MiB that is 1,024 pieces of 65,518 bytes and
        // one of 18,432.
        auto frame = phone.seal(Kind::Data, std::span(piece).first(std::min<std::uint64_t>(kPiece, size - at)));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Tests compare the whole JSON text, so the members must stand in the order the receiver writes
// them: phase, reason, canResume.
std::string failed(const char* reason, bool can_resume) {
    return std::string(R"({"phase":"failed","reason":")") + reason + R"(","canResume":)" + (can_resume ? "true" : "false") + "}";
}

}  // namespace

// The reply's first byte is the version chosen, the highest both sides have: {1} gives 1, {1, 2}
// and {2} give 2. With nothing in common, as for {3} or an empty list, the reply still carries 2
// and the session fails with "version".
TEST_F(SessionTest, VersionsChosenFromTheHandshakePayload) {
    struct Case {
        std::vector<std::uint8_t> versions;
        std::vector<std::uint8_t> reply;
        const char* outcome;  // the phase after the handshake
    };
    const Case cases[] = {
        {{1}, {1, 1}, "confirm"}, {{1, 2}, {2, 1}, "confirm"}, {{2}, {2, 1}, "confirm"},
        {{3}, {2, 1}, "failed"},  {{}, {2, 1}, "failed"},
    };
    for (const auto& c : cases) {
        // A receiver serves one phone and then is finished, so each case needs its own.
        auto receiver = start();
        Phone phone = connect(*receiver);
        auto reply = phone.handshake(c.versions);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.reply);
        const auto state = wait_phase(*receiver, c.outcome);
        if (std::string(c.outcome) == "failed") {
            EXPECT_EQ(state, failed("version", false));
            // No notice: the reply already said which version the desktop speaks.
            EXPECT_EQ(phone.receive(1s).status, Next::Status::Closed);
        } else {
            auto confirm = nlohmann::json::parse(state);
            // Both ends work the number out for themselves; that they agree is what lets the two
            // users compare screens.
            EXPECT_EQ(confirm["number"], phone.number());
            EXPECT_EQ(confirm["confirmedHere"], false);
        }
        // The "confirm" cases leave a live session behind. Ending it here keeps it from running
        // beside the next one, which uses the same staging directory.
        receiver->cancel();
    }
}

// Each stranger fails the handshake in its own way, and the receiver must drop it and go on
// listening under the same code. The five cases stay below kMaxFailedPeers; with enough more of
// them the code would be given up and the real phone at the end could not connect.
TEST_F(SessionTest, ConnectionsThatFailTheHandshakeLeaveTheCodeToThePhone) {
    struct Case {
        const char* what;
        std::function<void(Phone&)> act;
    };
    const Case cases[] = {
        {"an empty frame", [](Phone& stranger) { stranger.write_raw(std::vector<std::uint8_t>{0, 0}); }},
        {"a message made for another code",
         [](Phone& stranger) {
             auto other = stranger.decoded();
             // The same addresses, port and keys with only the expiry moved by one. The stranger
             // thus holds the right secrets and must still fail, which shows that the handshake
             // depends on the code as a whole and not just on its keys.
             std::string code = transfer::encode({.addresses = other.addresses, .public_key = other.public_key,
                                                  .psk = other.psk, .expiry = other.expiry + 1, .port = other.port})
                                    .value();
             stranger.write_raw(stranger.first_message(std::vector<std::uint8_t>{1, 2}, code));
         }},
        {"the connection's end", [](Phone& stranger) { stranger.socket().shutdown_both(); }},
        {"silence", [](Phone&) {}},
        {"8 MiB of noise", [](Phone& stranger) { stranger.write_raw(std::vector<std::uint8_t>(8 << 20, 0x5a)); }},
    };
    auto timeouts = quick();
    // The silent stranger is let go only by this timeout, so it must be well below the 2 s the
    // loop waits for the connection to end.
    timeouts.handshake_timeout = 300ms;
    // Long enough that the code cannot expire while the strangers take their turns, which would
    // look like a failure caused by one of them.
    timeouts.code_lifetime = 60s;
    auto receiver = start(timeouts);
    for (const auto& c : cases) {
        Phone stranger = connect(*receiver);
        c.act(stranger);
        // Let go without a word, and the code still shown.
        EXPECT_NE(stranger.receive(2s).status, Next::Status::Message) << c.what;
        EXPECT_EQ(nlohmann::json::parse(json_of(receiver->state()))["phase"], "waiting") << c.what;
    }
    Phone phone = connect(*receiver);
    ASSERT_TRUE(phone.handshake());
    EXPECT_EQ(nlohmann::json::parse(wait_phase(*receiver, "confirm"))["number"], phone.number());
    // No stranger may have caused another phase in between. Repeated "waiting" states would not
    // show here, as phases() folds them.
    EXPECT_EQ(phases(), (std::vector<std::string>{"waiting", "confirm"}));
}

// Connections are handled in turn, so the second one sits in the listener's queue until the first
// has used up its handshake time. The phone's handshake therefore takes up to about 450 ms, and
// must succeed without a new attempt.
TEST_F(SessionTest, AStrangerHoldsTheListenerOneAtATimeAndThePhoneWaitsItsTurn) {
    auto timeouts = quick();
    timeouts.handshake_timeout = 500ms;
    auto receiver = start(timeouts);
    Phone silent = connect(*receiver);
    // Gives the silent connection time to be accepted first; otherwise the phone might be served
    // at once and the test would show nothing.
    std::this_thread::sleep_for(50ms);
    // The phone connects while the silent one is still being given its time.
    Phone phone = connect(*receiver);
    ASSERT_TRUE(phone.handshake());
    EXPECT_EQ(nlohmann::json::parse(wait_phase(*receiver, "confirm"))["number"], phone.number());
    EXPECT_NE(silent.receive(1s).status, Next::Status::Message);
}

TEST_F(SessionTest, TwentyFailedConnectionsGiveTheCodeUp) {
    auto timeouts = quick();
    timeouts.code_lifetime = 60s;
    auto receiver = start(timeouts);
    // Taken once at the start, because after the last failure the state is no longer waiting and
    // code() would throw.
    const std::string code_text = code(*receiver);
    for (int i = 0; i < transfer::kMaxFailedPeers; ++i) {
        auto stranger = Phone::connect(code_text);
        ASSERT_TRUE(stranger) << i;
        stranger->write_raw(std::vector<std::uint8_t>{0, 0});
        // Waiting for the close makes the failures strictly one after another, so each is dealt
        // with before the next stranger connects and the limit is reached exactly at the loop's
        // last round.
        EXPECT_EQ(stranger->receive(2s).status, Next::Status::Closed) << i;
    }
    EXPECT_EQ(wait_phase(*receiver, "failed"), failed("attempts", false));
    EXPECT_FALSE(Phone::connect(code_text)) << "the listener is closed";
}

// The receiver has to put a frame together from any number of reads, keeping what it has and not
// taking a part for the whole.
TEST_F(SessionTest, AHandshakeSplitAcrossWritesIsReadOnce) {
    auto receiver = start();
    Phone phone = connect(*receiver);
    auto first = phone.first_message(std::vector<std::uint8_t>{1, 2});
    // Inside the length, then inside the message.
    for (auto part : {std::span(first).first(1), std::span(first).subspan(1, 20), std::span(first).subspan(21)}) {
        ASSERT_TRUE(phone.write_raw(part));
        // The pause lets each part arrive as a read of its own; written back to back, TCP could
        // deliver them together.
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(phone.finish_handshake());
    EXPECT_EQ(nlohmann::json::parse(wait_phase(*receiver, "confirm"))["number"], phone.number());
}

TEST_F(SessionTest, NoPhoneWithinTheCodesLifetimeExpires) {
    auto timeouts = quick();
    timeouts.code_lifetime = 200ms;
    auto receiver = start(timeouts);
    EXPECT_EQ(wait_phase(*receiver, "failed"), failed("expired", false));
    EXPECT_EQ(phases(), (std::vector<std::string>{"waiting", "failed"}));
}

// The session moves on only when both confirmations are in, whichever comes first. The order shows
// in the published states: only a local confirmation that has to wait for the phone's gives a
// second "confirm" state.
TEST_F(SessionTest, ConfirmationsInEitherOrder) {
    for (bool phone_first : {true, false}) {
        auto receiver = start();
        Phone phone = connect(*receiver);
        ASSERT_TRUE(phone.handshake());
        wait_phase(*receiver, "confirm");
        if (phone_first) {
            phone.send(Kind::Confirm);
            // Time for the phone's CONFIRM to be handled. The state must stay as it was:
            // confirmedHere speaks of the local user alone, and nothing announces that the phone
            // has confirmed.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(nlohmann::json::parse(wait_phase(*receiver, "confirm"))["confirmedHere"], false);
            receiver->confirm();
        } else {
            receiver->confirm();
            // The phase is "confirm" already, so this wait returns at once. The new flag must
            // therefore be in the state by the time confirm() returns.
            EXPECT_EQ(nlohmann::json::parse(wait_phase(*receiver, "confirm"))["confirmedHere"], true);
            phone.send(Kind::Confirm);
        }
        EXPECT_TRUE(phone.expect(Kind::Confirm)) << "the desktop's confirmation reaches the phone";
        EXPECT_EQ(wait_phase(*receiver, "preparing"), R"({"phase":"preparing"})");
        receiver->confirm();  // a second confirmation changes nothing
        const std::string number = phone.number();
        const auto seen = published();
        if (phone_first) {
            EXPECT_EQ(phases(), (std::vector<std::string>{"waiting", "confirm", "preparing"}));
        } else {
            EXPECT_EQ(phases(), (std::vector<std::string>{"waiting", "confirm", "confirm", "preparing"}));
            // Index 0 is "waiting", 1 is "confirm" without the local confirmation, 2 is the same
            // phase with it.
            EXPECT_EQ(seen[2], R"({"phase":"confirm","number":")" + number + R"(","confirmedHere":true})");
        }
        receiver->cancel();
        std::lock_guard lock(mutex_);
        // Cleared after the cancel, not before: the ending session still publishes its failed
        // state, which would otherwise stand at the head of the next round's list.
        published_.clear();
    }
}

// An early confirmation is not remembered either. If it were, the local user would have approved a
// number not yet shown, and confirmedHere would be true right after the handshake.
TEST_F(SessionTest, ConfirmBeforeTheHandshakeDoesNothing) {
    auto receiver = start();
    receiver->confirm();
    EXPECT_EQ(nlohmann::json::parse(json_of(receiver->state()))["phase"], "waiting");
    Phone phone = connect(*receiver);
    ASSERT_TRUE(phone.handshake());
    EXPECT_EQ(nlohmann::json::parse(wait_phase(*receiver, "confirm"))["confirmedHere"], false);
}

// The local confirmation does not stop the clock; the phone's is still missing. When time runs out
// the reason is "cancelled", not "expired", and the phone gets CANCEL after the CONFIRM it already
// has.
TEST_F(SessionTest, ConfirmationTimeRunsOutWithCancel) {
    auto timeouts = quick();
    timeouts.confirm_timeout = 300ms;
    auto receiver = start(timeouts);
    Phone phone = connect(*receiver);
    ASSERT_TRUE(phone.handshake());
    receiver->confirm();
    EXPECT_TRUE(phone.expect(Kind::Confirm));
    EXPECT_EQ(wait_phase(*receiver, "failed"), failed("cancelled", false));
    EXPECT_TRUE(phone.expect(Kind::Cancel));
}

// Faults in what the phone sends end with "protocol" and a FAILED notice. When the phone itself
// ends things, by CANCEL, FAILED or closing, the reason says which, and nothing is sent back.
TEST_F(SessionTest, MessagesOutOfPlaceFailWithNotice) {
    struct Case {
        const char* what;
        std::function<void(Phone&, Receiver&)> act;
        const char* reason;
        // Without a value, the test demands that no message comes at all; a close or silence both
        // pass.
        std::optional<Kind> notice;
    };
    // A valid offer, so that in the case using it only its place in the order can be at fault.
    const std::string offer = R"({"vaultId":"v","bytes":10,"copyId":"copy-0123456789abcdef"})";
    // The undecryptable frame is complete: its length says 20 and 20 bytes follow. It thus reaches
    // decryption and fails there, instead of leaving the receiver waiting for more bytes.
    const Case cases[] = {
        {"an empty frame after the handshake",
         [](Phone& phone, Receiver&) { phone.write_raw(std::vector<std::uint8_t>{0, 0}); }, "protocol", Kind::Failed},
        {"a frame that does not decrypt",
         [](Phone& phone, Receiver&) { phone.write_raw(std::vector<std::uint8_t>{0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}); },
         "protocol", Kind::Failed},
        {"an OFFER before the local confirmation",
         [&](Phone& phone, Receiver&) {
             // The phone has confirmed, the local user has not, so the session is still in
             // "confirm" when the OFFER arrives.
             phone.send(Kind::Confirm);
             phone.send_text(Kind::Offer, offer);
         },
         "protocol", Kind::Failed},
        {"a DECLINE", [](Phone& phone, Receiver&) { phone.send(Kind::Decline); }, "protocol", Kind::Failed},
        {"a kind past the list", [](Phone& phone, Receiver&) { phone.send(static_cast<Kind>(12)); }, "protocol", Kind::Failed},
        {"DATA before any OFFER", [](Phone& phone, Receiver&) { phone.send(Kind::Data, std::vector<std::uint8_t>{1}); },
         "protocol", Kind::Failed},
        {"the phone's CANCEL", [](Phone& phone, Receiver&) { phone.send(Kind::Cancel); }, "cancelled", std::nullopt},
        {"the phone's FAILED", [](Phone& phone, Receiver&) { phone.send(Kind::Failed); }, "failed", std::nullopt},
        {"the connection's end", [](Phone& phone, Receiver&) { phone.socket().shutdown_both(); }, "closed", std::nullopt},
    };
    for (const auto& c : cases) {
        auto receiver = start();
        Phone phone = connect(*receiver);
        ASSERT_TRUE(phone.handshake());
        wait_phase(*receiver, "confirm");
        c.act(phone, *receiver);
        EXPECT_EQ(wait_phase(*receiver, "failed"), failed(c.reason, false)) << c.what;
        auto next = phone.receive(1s);
        if (c.notice) {
            EXPECT_EQ(next.status, Next::Status::Message) << c.what;
            EXPECT_EQ(next.message.kind, *c.notice) << c.what;
        } else {
            EXPECT_NE(next.status, Next::Status::Message) << c.what;
        }
    }
}

// 9007199254740991 is 2^53 - 1, the largest size the rules let through; one more is a protocol
// error. The largest itself passes the rules and is turned down for lack of space, hence "failed"
// and not "protocol". The value 5.0 is refused although it is whole, since JSON reads it as a
// floating-point number.
TEST_F(SessionTest, OfferRulesAndFreeSpace) {
    struct Case {
        std::string body;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"vaultId":"v","bytes":0,"copyId":"copy-0123456789abcdef"})", "protocol"},
        {R"({"vaultId":"v","bytes":9007199254740992,"copyId":"copy-0123456789abcdef"})", "protocol"},
        {R"({"vaultId":"v","bytes":5.0,"copyId":"copy-0123456789abcdef"})", "protocol"},
        {R"({"vaultId":"v","bytes":10,"copyId":"short"})", "protocol"},
        // Larger than any disk: refused at once instead of filling the disk.
        {R"({"vaultId":"v","bytes":9007199254740991,"copyId":"copy-0123456789abcdef"})", "failed"},
    };
    for (const auto& c : cases) {
        auto receiver = start();
        Phone phone = confirmed(*receiver);
        phone.send_text(Kind::Offer, c.body);
        EXPECT_EQ(wait_phase(*receiver, "failed"), failed(c.reason, false)) << c.body;
        EXPECT_TRUE(phone.expect(Kind::Failed, 1s)) << c.body;
        // A refused offer must leave nothing on disk, so staging may not outlast the checks.
        EXPECT_FALSE(fs::exists(staging_dir())) << c.body;
    }
}

// All cases follow an accepted offer of 10 bytes. Messages that are malformed, out of order or too
// long are "protocol"; a well-formed END whose count does not fit the bytes received is "failed".
TEST_F(SessionTest, KeyAndDataRules) {
    struct Case {
        const char* what;
        std::vector<std::pair<Kind, std::string>> after_offer;
        const char* reason;
    };
    // Each body breaks one rule only. The KEY with \xFF is 17 bytes, long enough to pass the
    // minimum of 16, so just its encoding is wrong; 11 bytes of DATA are one more than offered.
    const Case cases[] = {
        {"a KEY of 15 bytes", {{Kind::Key, std::string(15, 'k')}}, "protocol"},
        {"a KEY that is not UTF-8", {{Kind::Key, std::string(16, 'k') + "\xFF"}}, "protocol"},
        {"a second KEY", {{Kind::Key, std::string(16, 'k')}, {Kind::Key, std::string(16, 'k')}}, "protocol"},
        {"DATA before the KEY", {{Kind::Data, "abc"}}, "protocol"},
        {"DATA beyond the offered size", {{Kind::Key, std::string(16, 'k')}, {Kind::Data, std::string(11, 'd')}}, "protocol"},
        {"END with the wrong size", {{Kind::Key, std::string(16, 'k')}, {Kind::Data, std::string(10, 'd')}, {Kind::End, R"({"bytes":11})"}}, "failed"},
        {"END before all bytes", {{Kind::Key, std::string(16, 'k')}, {Kind::Data, std::string(9, 'd')}, {Kind::End, R"({"bytes":10})"}}, "failed"},
        {"END that is not JSON", {{Kind::Key, std::string(16, 'k')}, {Kind::End, "{"}}, "protocol"},
    };
    for (const auto& c : cases) {
        auto receiver = start();
        Phone phone = confirmed(*receiver);
        phone.send_text(Kind::Offer, R"({"vaultId":"v","bytes":10,"copyId":"copy-0123456789abcdef"})");
        ASSERT_TRUE(phone.expect(Kind::Accept)) << c.what;
        // Results are not checked, because the desktop may end the session at an earlier message
        // while later ones are still being sent.
        for (const auto& [kind, body] : c.after_offer) phone.send_text(kind, body);
        EXPECT_EQ(wait_phase(*receiver, "failed"), failed(c.reason, false)) << c.what;
        EXPECT_TRUE(phone.expect(Kind::Failed, 1s)) << c.what;
        // Even the cases that delivered all 10 bytes keep nothing: after such an error the bytes
        // are not to be resumed from, which is also why canResume is false.
        EXPECT_FALSE(fs::exists(staging_dir())) << c.what << ": a session's own staging goes with it";
    }
}

// An empty DATA is legal and adds nothing to the count, and a late CONFIRM is skipped. Neither may
// disturb the total: the three bytes of "abc" meet the offer and the END exactly.
TEST_F(SessionTest, EmptyDataCountsAndConfirmDuringTransferIsIgnored) {
    auto receiver = start();
    Phone phone = confirmed(*receiver);
    phone.send_text(Kind::Offer, R"({"vaultId":"v","bytes":3,"copyId":"copy-0123456789abcdef","restarted":true})");
    ASSERT_TRUE(phone.expect(Kind::Accept));
    // The phase changes with the accepted OFFER, before KEY or DATA. The offer's "restarted" is
    // passed through to the state.
    EXPECT_EQ(wait_phase(*receiver, "transferring"),
              R"({"phase":"transferring","done":0,"total":3,"resumed":false,"restarted":true})");
    phone.send_text(Kind::Key, "a passphrase of the backup");
    phone.send(Kind::Data);
    phone.send(Kind::Confirm);
    phone.send_text(Kind::Data, "abc");
    phone.send_text(Kind::End, R"({"bytes":3})");
    EXPECT_EQ(wait_phase(*receiver, "received"), R"({"phase":"received"})");
    auto copy = receiver->take_received();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->key.view(), "a passphrase of the backup");
    EXPECT_EQ(copy->vault_id, "v");
    // The first call moves the result, with its key, to the caller; a second one finds nothing, so
    // two callers cannot both take the same copy.
    EXPECT_FALSE(receiver->take_received()) << "handed out once";
    EXPECT_EQ(phases(), (std::vector<std::string>{"waiting", "confirm", "confirm", "preparing", "transferring", "received"}));
}

// An ACK is due once at least 1,048,576 bytes have come in since the last one, and it names the
// position reached. Because pieces do not divide a mebibyte evenly, each ACK here falls one piece
// later than a count of 16 would suggest.
TEST_F(SessionTest, AcknowledgementsEveryMebibyte) {
    auto receiver = start();
    Phone phone = confirmed(*receiver);
    const std::uint64_t total = 34 * kPiece;  // 2,227,612
    auto backup = test_phone::seeded_backup(3, total);
    phone.send_text(Kind::Offer, nlohmann::json{{"vaultId", backup.vault_id}, {"bytes", total}, {"copyId", backup.copy_id}}.dump());
    auto accept = phone.expect(Kind::Accept);
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->text(), R"({"from":0})");
    phone.send_text(Kind::Key, backup.key);
    std::vector<std::uint8_t> piece(kPiece);
    auto send_piece = [&](std::uint64_t index) {
        backup.read(index * kPiece, piece);
        ASSERT_TRUE(phone.send(Kind::Data, piece));
    };
    for (std::uint64_t i = 0; i < 16; ++i) send_piece(i);
    EXPECT_EQ(phone.receive(300ms).status, Next::Status::Timeout) << "1,048,288 bytes: no ACK yet";
    // The 17th piece brings the count to 1,113,806, past the mebibyte, and the ACK gives that
    // figure and not the rounded 1,048,576.
    send_piece(16);
    auto first = phone.expect(Kind::Ack);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), R"({"at":1113806})");
    // Counting starts again at 1,113,806, so the next ACK is due at 2,162,382. After 33 pieces
    // there are 2,162,094 bytes, 288 short; a count from multiples of a mebibyte would already
    // have sent one at 2,097,152.
    for (std::uint64_t i = 17; i < 33; ++i) send_piece(i);
    EXPECT_EQ(phone.receive(300ms).status, Next::Status::Timeout) << "the excess is not carried over";
    send_piece(33);
    auto second = phone.expect(Kind::Ack);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text(), R"({"at":2227612})");
    phone.send_text(Kind::End, nlohmann::json{{"bytes", total}}.dump());
    wait_phase(*receiver, "received");
    // Has to be checked before finish(), which removes the staging directory with the file.
    EXPECT_EQ(test_phone::file_sha256(staging_dir() / "incoming.bryndlemar"), test_phone::content_sha256(3, total));

    receiver->finish(transfer::FinishOutcome::Saved);
    // The order matters to the phone: DONE must reach it before the connection closes, or it could
    // not tell success from a lost link.
    EXPECT_TRUE(phone.expect(Kind::Done));
    EXPECT_EQ(json_of(receiver->state()), R"({"phase":"done"})");
    EXPECT_FALSE(fs::exists(staging_dir()));
    EXPECT_TRUE(phone.closed_within(1s));
}

TEST_F(SessionTest, AFileThatCannotBeWrittenFailsAndTellsThePhone) {
    // For this process, writes beyond 1,000,000 bytes of a file fail (EFBIG) while the limit holds:
    // the first mebibyte's flush never comes, so no ACK may either.
    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    // By default SIGXFSZ kills the process. With the signal ignored the write returns an error,
    // and the receiver gets to handle it.
    auto* const default_action = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = unlimited;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
    // back without privileges.
    limited.rlim_cur = 1'000'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    auto receiver = start();
    Phone phone = confirmed(*receiver);
    auto sent = test_phone::send_backup(phone, test_phone::seeded_backup(8, 3'000'000));
    // The outcome is read while the limit still holds; lifted earlier, it could let the writes
    // succeed.
    const auto state = wait_phase(*receiver, "failed");
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    ::signal(SIGXFSZ, default_action);

    EXPECT_EQ(state, failed("failed", false));
    // An ACK promises bytes that are held. With files stopped at 1,000,000 bytes the first
    // mebibyte is never complete on disk, so not one may have been sent.
    EXPECT_TRUE(sent.acks.empty());
    // The notice arrived while the phone was still sending, or waits for it after its END.
    if (sent.ended) EXPECT_TRUE(phone.expect(Kind::Failed));
    else EXPECT_EQ(sent.error, "desktop ended the transfer");
    EXPECT_FALSE(fs::exists(staging_dir()));
}

TEST_F(SessionTest, APhoneStillSendingReadsTheNoticeThenAnOrderlyEnd) {
    // A version 1 phone sends without waiting for acknowledgements. 64 MiB are more than the
    // connection's buffers hold: they go through only while the desktop reads them, so a desktop
    // that closed with them unread would reset the connection under the phone's write.
    constexpr std::uint64_t kStream = 64 * 1'048'576;
    struct Case {
        const char* what;
        // The first case offers 262,072 bytes and the stream overruns them at the fifth DATA
        // frame. The second offers 128 MiB, twice the stream, so the data can neither overrun nor
        // complete the offer and only the cancel ends the session.
        std::uint64_t offered;
        bool cancel_here;  // else the stream runs past the offered size
        Kind notice;
        const char* reason;
    };
    const Case cases[] = {
        {"DATA beyond the offered size", 4 * kPiece, false, Kind::Failed, "protocol"},
        {"the local user's cancel", 2 * kStream, true, Kind::Cancel, "cancelled"},
    };
    // No timer of the desktop's may end the session while the phone's bytes are being made, and
    // no linger may run out while a loaded machine holds the phone's writes up: the phone's own end
    // finishes it. The cut-off after the linger is the next test's.
    auto timeouts = quick();
    // Sealing 64 MiB takes a while, during which the phone sends nothing.
    timeouts.idle_timeout = 600s;
    timeouts.linger = 60s;
    for (const auto& c : cases) {
        auto receiver = start(timeouts);
        Phone phone = confirmed(*receiver, {1});
        phone.send_text(Kind::Offer, nlohmann::json{{"vaultId", "v"}, {"bytes", c.offered}}.dump());
        ASSERT_TRUE(phone.expect(Kind::Accept)) << c.what;
        // Frames must go out in the order they were sealed, so the KEY is sealed before the data
        // and put at the head of the same stream.
        auto stream = phone.seal(Kind::Key, bytes_of("sixteen byte key"));
        const auto data = data_stream(phone, kStream);
        stream.insert(stream.end(), data.begin(), data.end());
        // The write blocks until the desktop has read most of it, so it needs a thread of its own
        // while this one cancels and watches the state. The phone must not be used here again
        // until get() has returned.
        auto sending = std::async(std::launch::async, [&] { return phone.write_raw(stream); });
        if (c.cancel_here) {
            wait_phase(*receiver, "transferring");
            receiver->cancel();
        }
        EXPECT_EQ(wait_phase(*receiver, "failed"), failed(c.reason, false)) << c.what;
        // True only if every byte was taken, including those sent after the session had failed.
        EXPECT_TRUE(sending.get()) << c.what << ": the desktop read on after its notice";
        EXPECT_TRUE(phone.expect(c.notice)) << c.what;
        EXPECT_TRUE(ends_in_order(phone)) << c.what << ": the end, not a reset";
    }
}

// Lingering has an end: the desktop reads on after its notice so that the phone can see it, but a
// phone that never stops must not hold the session open.
TEST_F(SessionTest, APhoneThatSendsOnAfterTheNoticeIsCutOff) {
    auto timeouts = quick();
    timeouts.linger = 200ms;
    auto receiver = start(timeouts);
    Phone phone = confirmed(*receiver, {1});
    phone.send_text(Kind::Offer, nlohmann::json{{"vaultId", "v"}, {"bytes", 4 * kPiece}}.dump());
    ASSERT_TRUE(phone.expect(Kind::Accept));
    // Past the offered size, and on without end: after its linger the desktop closes under it.
    auto stream = phone.seal(Kind::Key, bytes_of("sixteen byte key"));
    const auto data = data_stream(phone, 16 * kPiece);
    stream.insert(stream.end(), data.begin(), data.end());
    // The same sealed bytes are sent over and over. That works because the first pass already
    // fails the session at its fifth DATA frame, with 4 pieces offered; the rest is only read and
    // dropped. The 8 GiB bound ends the loop if the desktop never cuts the phone off.
    std::uint64_t sent = 0;
    while (sent < (8ull << 30) && phone.write_raw(stream)) sent += stream.size();
    EXPECT_LT(sent, 8ull << 30);
    EXPECT_EQ(wait_phase(*receiver, "failed"), failed("protocol", false));
}

TEST_F(SessionTest, VersionOneHasNoAcknowledgementsAndNoResume) {
    auto receiver = start();
    Phone phone = confirmed(*receiver, {1});
    auto backup = test_phone::seeded_backup(4, 3'000'000);
    test_phone::SendOptions options;
    options.version = 1;
    // Well past the first mebibyte, where a version 2 session would have acknowledged.
    options.stop_after = 2'000'000;
    auto sent = test_phone::send_backup(phone, backup, options);
    ASSERT_TRUE(sent.accepted);
    EXPECT_TRUE(phone.receive(300ms).status == Next::Status::Timeout) << "no ACK in version 1";
    phone.close();
    // The same break that leaves a version 2 transfer resumable ends this one for good, and the
    // bytes received are removed.
    EXPECT_EQ(wait_phase(*receiver, "failed"), failed("closed", false));
    EXPECT_FALSE(fs::exists(staging_dir()));
}

// The first session is cut after 10 MiB and leaves its file behind; a second receiver on the same
// directory must find it, tell the phone where to go on, and end with a file equal to the whole
// backup.
TEST_F(SessionTest, AnInterruptedTransferResumesFromTheBytesHeld) {
    const std::uint64_t total = 24 * 1'048'576 + 12'345;
    auto backup = test_phone::seeded_backup(5, total);
    test_phone::SendResult sent_before;
    {
        auto receiver = start();
        Phone phone = confirmed(*receiver);
        test_phone::SendOptions options;
        options.stop_after = 10 * 1'048'576;
        sent_before = test_phone::send_backup(phone, backup, options);
        ASSERT_TRUE(sent_before.accepted) << sent_before.error;
        EXPECT_EQ(sent_before.from, 0u);
        ASSERT_FALSE(sent_before.acks.empty());
        phone.close();
        // Besides checking the state, this waits until the session is over, so the file size read
        // below no longer changes.
        EXPECT_EQ(wait_phase(*receiver, "failed"), failed("closed", true));
    }
    ASSERT_TRUE(fs::exists(staging_dir() / "incoming.bryndlemar"));
    const auto held = fs::file_size(staging_dir() / "incoming.bryndlemar");
    // It may well be more: bytes that came in after the last ACK are kept too.
    EXPECT_GE(held, sent_before.acks.back()) << "never less than acknowledged";

    {
        std::lock_guard lock(mutex_);
        // Drops the first session's progress, or the search for the first "transferring" state
        // below would find that one.
        published_.clear();
    }
    auto receiver = start();
    Phone phone = confirmed(*receiver);
    auto sent = test_phone::send_backup(phone, backup);
    ASSERT_TRUE(sent.ended) << sent.error;
    // The offset is the size of the file held, not the last position acknowledged, so nothing
    // already on disk is sent twice.
    EXPECT_EQ(sent.from, held);
    EXPECT_EQ(wait_phase(*receiver, "received", 10s), R"({"phase":"received"})");
    // A hash over the whole file also covers the seam: a gap, an overlap or a wrong offset where
    // the two parts meet would change it.
    EXPECT_EQ(test_phone::file_sha256(staging_dir() / "incoming.bryndlemar"), test_phone::content_sha256(5, total));
    const auto seen = published();
    auto first_progress = std::find_if(seen.begin(), seen.end(), [](const std::string& s) { return s.find("transferring") != std::string::npos; });
    ASSERT_NE(first_progress, seen.end());
    EXPECT_EQ(*first_progress, R"({"phase":"transferring","done":)" + std::to_string(held) + R"(,"total":)" +
                                   std::to_string(total) + R"(,"resumed":true,"restarted":false})");
    // The first ACK after a resume still needs a whole mebibyte of new bytes.
    ASSERT_FALSE(sent.acks.empty());
    EXPECT_GE(sent.acks.front(), held + 1'048'576);
}

// The staging is made by hand as an earlier session might have left it: all 5,000 bytes and the
// matching description, but no END. The phone must still be able to finish without repeating the
// data.
TEST_F(SessionTest, AStagingHoldingTheWholeCopyEndsWithoutData) {
    const std::uint64_t total = 5000;
    auto backup = test_phone::seeded_backup(6, total);
    fs::create_directories(staging_dir());
    {
        std::ofstream file(staging_dir() / "incoming.bryndlemar", std::ios::binary);
        std::vector<std::uint8_t> bytes(total);
        backup.read(0, bytes);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The unnamed stream is closed at the end of the statement, so the description is completely
    // written before the receiver starts and reads it.
    std::ofstream(staging_dir() / "incoming.json")
        << transfer::Meta{backup.vault_id, backup.copy_id, total, transfer::wall_clock_ms() - 1000}.to_json();

    auto receiver = start();
    Phone phone = confirmed(*receiver);
    auto sent = test_phone::send_backup(phone, backup);
    ASSERT_TRUE(sent.ended);
    // The desktop answers with an offset equal to the size, so nothing is left to send but the
    // closing messages.
    EXPECT_EQ(sent.from, total);
    EXPECT_EQ(sent.sent, total);
    EXPECT_EQ(wait_phase(*receiver, "received"), R"({"phase":"received"})");
    // The progress state may last less than one polling step, so it is looked for among the
    // published ones rather than waited for.
    const auto seen = published();
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        R"({"phase":"transferring","done":5000,"total":5000,"resumed":true,"restarted":false})"),
              seen.end());
}

// Whether the transfer can be resumed depends on bytes having arrived. Without them the staging
// goes and canResume is false; the 10 bytes of the second round are kept, though far too few for
// an ACK.
TEST_F(SessionTest, SilenceDuringTheTransferCloses) {
    for (bool with_bytes : {false, true}) {
        auto timeouts = quick();
        timeouts.idle_timeout = 300ms;
        auto receiver = start(timeouts);
        Phone phone = confirmed(*receiver);
        phone.send_text(Kind::Offer, R"({"vaultId":"v","bytes":100,"copyId":"copy-0123456789abcdef"})");
        ASSERT_TRUE(phone.expect(Kind::Accept));
        if (with_bytes) {
            phone.send_text(Kind::Key, std::string(16, 'k'));
            phone.send_text(Kind::Data, "some bytes");
        }
        EXPECT_EQ(wait_phase(*receiver, "failed"), failed("closed", with_bytes));
        EXPECT_EQ(fs::exists(staging_dir()), with_bytes);
        EXPECT_NE(phone.receive(500ms).status, Next::Status::Message) << "no notice";
        // What the round with bytes leaves behind would otherwise be offered for resuming to any
        // later session here.
        fs::remove_all(staging_dir());
    }
}

// Once the file is complete the phone is no longer needed: its leaving must not undo what was
// received. It only means there is nobody left to tell the outcome, so finish() works without
// sending.
TEST_F(SessionTest, AfterTheFileThePhoneLeavingChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(Phone&)> leave;
    };
    const Case cases[] = {
        {"CANCEL", [](Phone& phone) { phone.send(Kind::Cancel); }},
        {"the connection's end", [](Phone& phone) { phone.close(); }},
    };
    for (const auto& c : cases) {
        auto receiver = start();
        Phone phone = confirmed(*receiver);
        auto sent = test_phone::send_backup(phone, test_phone::seeded_backup(7, 1000));
        ASSERT_TRUE(sent.ended);
        wait_phase(*receiver, "received");
        c.leave(phone);
        // The state is expected not to change, so there is nothing to wait for; the pause gives
        // the session time to notice the phone's leaving and react wrongly.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(json_of(receiver->state()), R"({"phase":"received"})") << c.what;
        receiver->finish(transfer::FinishOutcome::Failed);
        EXPECT_EQ(json_of(receiver->state()), failed("failed", false)) << c.what;
        EXPECT_NE(phone.receive(300ms).status, Next::Status::Message) << c.what << ": nothing is sent";
        EXPECT_FALSE(fs::exists(staging_dir())) << c.what;
    }
}

// The outcome reported by the local side decides both the final state and the one message the
// phone gets.
TEST_F(SessionTest, FinishTellsThePhone) {
    struct Case {
        transfer::FinishOutcome outcome;
        Kind notice;
        std::string state;
    };
    const Case cases[] = {
        {transfer::FinishOutcome::Saved, Kind::Done, R"({"phase":"done"})"},
        {transfer::FinishOutcome::Cancelled, Kind::Cancel, failed("cancelled", false)},
        {transfer::FinishOutcome::Failed, Kind::Failed, failed("failed", false)},
    };
    for (const auto& c : cases) {
        auto receiver = start();
        Phone phone = confirmed(*receiver);
        ASSERT_TRUE(test_phone::send_backup(phone, test_phone::seeded_backup(8, 100)).ended);
        wait_phase(*receiver, "received");
        receiver->finish(c.outcome);
        EXPECT_TRUE(phone.expect(c.notice)) << c.state;
        EXPECT_EQ(json_of(receiver->state()), c.state);
        // A second finish is ignored, even with another outcome: a session that ended as cancelled
        // or failed cannot turn into "done".
        receiver->finish(transfer::FinishOutcome::Saved);
        EXPECT_EQ(json_of(receiver->state()), c.state) << "final";
    }
}

// Cancel ends the session at every stage and removes the staging. Suspend depends on the stage:
// before the transfer it acts as a cancel, during it the connection closes without notice and the
// bytes stay for resuming, and a received file is left alone. Finishing before the file is
// complete counts as a cancel, even with Saved.
TEST_F(SessionTest, LocalCancelAndSuspendByStage) {
    enum class Op { Cancel, Suspend, FinishEarly };
    struct Case {
        const char* what;
        Op op;
        const char* stage;  // "listening", "confirm", "transferring", "received"
        std::string state;
        std::optional<Kind> notice;
        bool staging_kept;
    };
    const Case cases[] = {
        {"cancel while waiting", Op::Cancel, "listening", failed("cancelled", false), std::nullopt, false},
        {"cancel in confirm", Op::Cancel, "confirm", failed("cancelled", false), Kind::Cancel, false},
        {"cancel while transferring", Op::Cancel, "transferring", failed("cancelled", false), Kind::Cancel, false},
        {"cancel a received file", Op::Cancel, "received", failed("cancelled", false), Kind::Cancel, false},
        {"suspend while waiting", Op::Suspend, "listening", failed("cancelled", false), std::nullopt, false},
        {"suspend in confirm", Op::Suspend, "confirm", failed("cancelled", false), Kind::Cancel, false},
        {"suspend while transferring", Op::Suspend, "transferring", failed("closed", true), std::nullopt, true},
        {"suspend with a received file", Op::Suspend, "received", R"({"phase":"received"})", std::nullopt, true},
        {"finish before the file", Op::FinishEarly, "transferring", failed("cancelled", false), Kind::Cancel, false},
    };
    for (const auto& c : cases) {
        // The cases share one seeded backup, so staging kept by a suspend case would make the next
        // one resume instead of starting at zero.
        fs::remove_all(staging_dir());
        auto receiver = start();
        // Stays empty for the "listening" cases, where there is no phone to be told anything.
        std::optional<Phone> phone;
        const std::string stage = c.stage;
        if (stage != "listening") {
            phone.emplace(connect(*receiver));
            ASSERT_TRUE(phone->handshake());
            wait_phase(*receiver, "confirm");
        }
        if (stage == "transferring" || stage == "received") {
            receiver->confirm();
            phone->expect(Kind::Confirm);
            phone->send(Kind::Confirm);
            wait_phase(*receiver, "preparing");
            test_phone::SendOptions options;
            // Stops at 2 of 3 MiB, so the session is still in the middle of the transfer when the
            // operation comes.
            if (stage == "transferring") options.stop_after = 2 * 1'048'576;
            test_phone::send_backup(*phone, test_phone::seeded_backup(9, 3 * 1'048'576), options);
            if (stage == "transferring") {
                // Every byte sent has been handled once the state shows it.
                const auto end = std::chrono::steady_clock::now() + 5s;
                // States without "done" count as 0, so the loop goes on until progress shows or
                // the time is up.
                while (std::chrono::steady_clock::now() < end &&
                       receiver->state().to_json().value("done", 0) < 2 * 1'048'576) {
                    std::this_thread::sleep_for(5ms);
                }
            }
            wait_phase(*receiver, stage == "received" ? "received" : "transferring");
        }
        switch (c.op) {
            case Op::Cancel: receiver->cancel(); break;
            case Op::Suspend: receiver->suspend(); break;
            case Op::FinishEarly: receiver->finish(transfer::FinishOutcome::Saved); break;
        }
        // Read without waiting: each operation must have put the final state in place by the time
        // it returns.
        EXPECT_EQ(json_of(receiver->state()), c.state) << c.what;
        if (phone) {
            auto next = phone->receive(500ms);
            // An ACK may still be on its way before the notice.
            while (next.status == Next::Status::Message && next.message.kind == Kind::Ack) next = phone->receive(500ms);
            if (c.notice) {
                EXPECT_EQ(next.status, Next::Status::Message) << c.what;
                EXPECT_EQ(next.message.kind, *c.notice) << c.what;
            } else {
                EXPECT_NE(next.status, Next::Status::Message) << c.what;
            }
        }
        EXPECT_EQ(fs::exists(staging_dir()), c.staging_kept) << c.what;
    }
}

// Both later frames would be in place in this phase, so if the receiver went on through its
// buffer, the OFFER would be accepted. The missing ACCEPT and the missing staging directory show
// that it stops.
TEST_F(SessionTest, FramesAfterTheEndingOneAreDropped) {
    auto receiver = start();
    Phone phone = confirmed(*receiver);
    // A DECLINE ends the session; the KEY and OFFER coalesced behind it are never looked at.
    auto stream = phone.seal(Kind::Decline);
    for (auto frame : {phone.seal(Kind::Offer, bytes_of(R"({"vaultId":"v","bytes":9,"copyId":"copy-0123456789abcdef"})")),
                       phone.seal(Kind::Key, bytes_of(std::string(16, 'k')))}) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    phone.write_raw(stream);
    EXPECT_EQ(wait_phase(*receiver, "failed"), failed("protocol", false));
    EXPECT_FALSE(fs::exists(staging_dir()));
    EXPECT_TRUE(phone.expect(Kind::Failed));
    EXPECT_FALSE(phone.expect(Kind::Accept, 300ms));
}

// Checks both ways in which reads and frames can fail to line up: a frame spread over many reads,
// and many frames in one read. The file's content shows that no DATA was lost, doubled or
// reordered.
TEST_F(SessionTest, FramesSplitAndCoalescedAreEachHandledOnce) {
    auto receiver = start();
    Phone phone = confirmed(*receiver);
    std::vector<std::uint8_t> stream;
    auto add = [&](Kind kind, std::string_view body) {
        auto frame = phone.seal(kind, bytes_of(std::string(body)));
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    add(Kind::Offer, R"({"vaultId":"v","bytes":12,"copyId":"copy-0123456789abcdef"})");
    add(Kind::Key, "sixteen byte key");
    add(Kind::Data, "abcd");
    add(Kind::Data, "efgh");
    add(Kind::Data, "ijkl");
    add(Kind::End, R"({"bytes":12})");
    // The first bytes one at a time (the length split from its frame), the rest in one write.
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_TRUE(phone.write_raw(std::span(stream).subspan(i, 1)));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(phone.write_raw(std::span(stream).subspan(40)));
    EXPECT_EQ(wait_phase(*receiver, "received"), R"({"phase":"received"})");
    std::ifstream file(staging_dir() / "incoming.bryndlemar");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "abcdefghijkl");
}

// A finished handshake closes the listener, so a latecomer is refused by the system itself, even
// with the right port from the code.
TEST_F(SessionTest, ASecondConnectionIsRefused) {
    auto receiver = start();
    Phone phone = connect(*receiver);
    ASSERT_TRUE(phone.handshake());
    auto decoded = phone.decoded();
    EXPECT_FALSE(transfer::Socket::connect(test_net::kHostAddress, decoded.port, 1s)) << "the listener is closed";
}

// With the link cut the desktop's kernel gets no sign that the phone is gone; only its own TCP
// probes can find out. The test needs a phone in a separate network namespace, on its own thread,
// and the promises put the steps of the two threads in order.
TEST_F(SessionTest, APhoneThatVanishesAfterConfirmingEndsClosed) {
    // The phone lives behind a link of its own that the test cuts: no FIN, no RST, nothing more.
    std::promise<pid_t> phone_thread;
    // link_ready: the interface is in the phone's namespace. cut: the desktop has reached
    // "preparing", so the link may go. seen: the desktop has given up, so the phone's side may be
    // taken down.
    std::promise<void> link_ready, cut, seen;
    auto timeouts = quick();
    // One idle second and then two probes a second apart find the loss in about 3 s, well inside
    // the 8 s allowed below.
    timeouts.keepalive = {.idle = 1s, .interval = 1s, .count = 2, .user_timeout = 3s};
    auto receiver = start(timeouts);
    const std::string code_text = code(*receiver);
    bool was_cut = false;
    std::thread phone_side([&] {
        // Moves only the calling thread into a new network namespace; the receiver and the test's
        // thread stay where they were. On failure -1 goes to the waiting test, which would
        // otherwise block for ever.
        if (unshare(CLONE_NEWNET) != 0) return phone_thread.set_value(-1);
        // The thread's id names its namespace for the command that moves the interface there.
        phone_thread.set_value(gettid());
        link_ready.get_future().wait();
        // An interface loses its addresses when it changes namespace, so the phone's end is set up
        // again from inside the new one.
        test_net::run("ip link set lo up && ip addr add 10.213.7.2/24 dev phoneif && ip link set phoneif up");
        auto phone = Phone::connect(code_text, test_net::kHostAddress);
        if (phone && phone->handshake()) {
            phone->send(Kind::Confirm);
            if (phone->expect(Kind::Confirm)) {
                // The phone object lives until the end of this function, so its socket is still
                // open when the link goes down and no orderly close gives the loss away.
                cut.get_future().wait();
                was_cut = test_net::run("ip link set phoneif down");
            }
        }
        // This thread's namespace holds the phone's end of the link until the desktop gave up.
        seen.get_future().wait();
    });
    const pid_t tid = phone_thread.get_future().get();
    ASSERT_GT(tid, 0);
    // Must be run from this namespace, where the interface still is, and before link_ready lets
    // the phone's thread configure it.
    ASSERT_TRUE(test_net::run("ip link set phoneif netns " + std::to_string(tid)));
    link_ready.set_value();
    wait_phase(*receiver, "confirm");
    receiver->confirm();
    EXPECT_EQ(wait_phase(*receiver, "preparing"), R"({"phase":"preparing"})");
    cut.set_value();
    const auto cut_at = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_phase(*receiver, "failed", 10s), failed("closed", false));
    // An upper bound on the detection itself, measured from the cut; the wait above alone would
    // also accept a slower one.
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 8s);
    // Removing this end takes the phone's with it; later tests in this process find a new pair.
    EXPECT_TRUE(test_net::run("ip link del hostif"));
    EXPECT_TRUE(test_net::make_pair());
    // Only after the old link is gone and the new pair made may the phone's thread end, since its
    // namespace goes with it.
    seen.set_value();
    phone_side.join();
    // Read after the join, which guarantees that the other thread's write to this plain bool is
    // visible here. If the link had not really been cut, the result above would prove nothing.
    EXPECT_TRUE(was_cut);
}
