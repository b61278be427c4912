// The six transfer commands around the one held session, with a phone over real TCP: what each
// answers, what it publishes, the hand-over of the received file, and the lock's suspend and the
// commands racing the session's thread.
#include "transfer/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "transfer_support/network.h"
#include "transfer_support/phone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_phone::Kind;
using test_phone::Phone;
using transfer::TransferHolder;

// Every test drives the commands through holder_ and env_, while the session answers from its own
// thread. mutex_ and events_ are declared after holder_ and so are destroyed before it, which is
// why TearDown has to end the session while the emitter can still use them.
class TransferCommandsTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_NETWORK();
        // Process id and test name keep tests that run side by side out of each other's folder. It
        // is emptied first in case an earlier process had the same id.
        data_ = fs::path(testing::TempDir()) / ("commands-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_);
        fs::create_directories(data_);
        env_.data_dir = [this]() -> std::expected<fs::path, store::DbError> { return data_; };
        // Loopback is listed too but never offered, so the code carries kHostAddress alone.
        env_.interfaces = [] {
            return std::optional<std::vector<transfer::InterfaceAddress>>(
                {{"lo", transfer::Ipv4{127, 0, 0, 1}}, {"hostif", test_net::kHostAddress}});
        };
        // The 180 s lifetime is the 180'000 ms that the start test adds to the clock. The other
        // limits are short so that a stuck session ends quickly; a test that needs a quiet phone
        // raises idle_timeout before it starts the session.
        env_.timeouts = {.code_lifetime = 180s, .handshake_timeout = 2s, .confirm_timeout = 5s, .idle_timeout = 2s, .keepalive = {}};
        // States can be published from the session's thread as well as from a command, hence the
        // lock. They are kept as JSON text, so the comparisons also cover the order of the keys.
        env_.emitter = [this](const transfer::TransferState& state) {
            std::lock_guard lock(mutex_);
            events_.push_back(state.to_json().dump());
        };
    }
    // Cancelling comes first, so that no session is still writing into the folder while it is
    // removed.
    void TearDown() override {
        transfer::transfer_cancel(holder_);
        fs::remove_all(data_);
    }

    fs::path staging() const { return data_ / "transfer-incoming"; }

    // value() throws if the command answers an error, so an error can't pass for a missing
    // session.
    nlohmann::ordered_json state() { return transfer::transfer_state(holder_).value(); }

    // Polls every 5 ms and returns the last state seen, whether or not the phase was reached. A
    // timeout is not a failure here; it shows in the checks the caller makes next. A holder
    // without a session answers null, which has no phase to compare.
    std::string wait_phase(std::string_view phase, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto now = state();
            if ((!now.is_null() && now["phase"] == phase) || std::chrono::steady_clock::now() > end) return now.dump();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Returns a copy, so a test can compare the events without holding the lock the emitter needs.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // A started session with a phone through both confirmations.
    Phone confirmed_phone() {
        auto waiting = transfer::transfer_start(holder_, env_);
        EXPECT_TRUE(waiting);
        auto phone = Phone::connect((*waiting)["code"].get<std::string>());
        EXPECT_TRUE(phone);
        EXPECT_TRUE(phone->handshake());
        // The phone can finish its handshake before the session's thread has moved on, so the
        // confirmation waits until the session shows that it expects one.
        wait_phase("confirm");
        transfer::transfer_confirm(holder_);
        EXPECT_TRUE(phone->expect(Kind::Confirm));
        // The desktop's Confirm has been read by now and the phone sends its own. Waiting for
        // "preparing" makes sure the session has taken it in before the test offers a file.
        phone->send(Kind::Confirm);
        wait_phase("preparing");
        return std::move(*phone);
    }

    fs::path data_;
    // Holds one session at most: a new start cancels and replaces the one in it.
    TransferHolder holder_;
    // Filled by transfer_open_received and emptied by transfer_finish.
    store::PickedFile picked_;
    transfer::TransferEnv env_;
    // Guards events_.
    std::mutex mutex_;
    // Each published state as JSON text, oldest first.
    std::vector<std::string> events_;
};

}  // namespace

TEST_F(TransferCommandsTest, NoPrivateAddressIsNoNetwork) {
    env_.interfaces = [] {
        return std::optional<std::vector<transfer::InterfaceAddress>>({{"lo", transfer::Ipv4{127, 0, 0, 1}}, {"lo", std::nullopt}});
    };
    // A refused start must leave no trace: no event published and no session in the holder.
    EXPECT_EQ(transfer::transfer_start(holder_, env_).error(), "no-network");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(state().is_null());
    // And with the machine's own enumeration on a machine with nothing but loopback.
    test_net::without_network([&] {
        env_.interfaces = transfer::system_interfaces;
        EXPECT_EQ(transfer::transfer_start(holder_, env_).error(), "no-network");
    });
    EXPECT_TRUE(state().is_null());
}

TEST_F(TransferCommandsTest, StartPublishesWaitingAndReplacesAHeldSession) {
    EXPECT_TRUE(state().is_null());
    // The clock is read on both sides of the start, so expiresAt must fall between the two
    // readings plus the lifetime, however slow the call is.
    const auto before = transfer::wall_clock_ms();
    auto first = transfer::transfer_start(holder_, env_);
    const auto after = transfer::wall_clock_ms();
    ASSERT_TRUE(first);
    std::vector<std::string> keys;
    for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "code", "expiresAt"}));
    EXPECT_EQ((*first)["phase"], "waiting");
    const auto expires = (*first)["expiresAt"].get<std::uint64_t>();
    EXPECT_GE(expires, before + 180'000);
    EXPECT_LE(expires, after + 180'000);
    auto decoded = transfer::decode((*first)["code"].get<std::string>());
    ASSERT_TRUE(decoded);
    // The answer counts milliseconds and the code whole seconds, rounded up. For example
    // 1'700'000'180'123 + 999, divided by 1000, gives 1'700'000'181.
    EXPECT_EQ(decoded->expiry, (expires + 999) / 1000);
    EXPECT_EQ(decoded->addresses, std::vector<transfer::Ipv4>{test_net::kHostAddress});
    EXPECT_EQ(events(), std::vector<std::string>{first->dump()});
    EXPECT_EQ(state(), *first);

    auto second = transfer::transfer_start(holder_, env_);
    ASSERT_TRUE(second);
    EXPECT_NE((*second)["code"], (*first)["code"]);
    // The replaced session's end is published before the new session's "waiting". In the other
    // order, whoever follows the events would take the new session for cancelled.
    EXPECT_EQ(events(), (std::vector<std::string>{first->dump(), R"({"phase":"failed","reason":"cancelled","canResume":false})",
                                                  second->dump()}));
}

// State, confirm, cancel and finish treat an empty holder as nothing to do and answer null.
// Opening a received file has no such harmless answer and fails.
TEST_F(TransferCommandsTest, CommandsWithoutASessionAnswerNull) {
    EXPECT_TRUE(transfer::transfer_state(holder_)->is_null());
    EXPECT_TRUE(transfer::transfer_confirm(holder_)->is_null());
    EXPECT_TRUE(transfer::transfer_cancel(holder_)->is_null());
    EXPECT_TRUE(transfer::transfer_finish(holder_, picked_, "saved")->is_null());
    EXPECT_EQ(transfer::transfer_open_received(holder_, picked_).error(), "failed");
}

TEST_F(TransferCommandsTest, CancelInConfirmTellsThePhoneAndEmptiesTheHolder) {
    auto waiting = transfer::transfer_start(holder_, env_);
    auto phone = Phone::connect((*waiting)["code"].get<std::string>());
    ASSERT_TRUE(phone && phone->handshake());
    wait_phase("confirm");
    // The command itself always answers null; the outcome reaches the phone as a Cancel message
    // and the desktop as a published state.
    EXPECT_TRUE(transfer::transfer_cancel(holder_)->is_null());
    EXPECT_TRUE(phone->expect(Kind::Cancel));
    EXPECT_EQ(events().back(), R"({"phase":"failed","reason":"cancelled","canResume":false})");
    EXPECT_TRUE(state().is_null());
}

TEST_F(TransferCommandsTest, TheReceivedFileBecomesThePickedBackup) {
    Phone phone = confirmed_phone();
    // A confirmed session without a complete file has no key to give, and asking early must not
    // spoil the later, real request.
    EXPECT_EQ(transfer::transfer_open_received(holder_, picked_).error(), "failed") << "nothing received yet";
    auto backup = test_phone::seeded_backup(11, 300'000);
    ASSERT_TRUE(test_phone::send_backup(phone, backup).ended);
    wait_phase("received");

    auto received = transfer::transfer_open_received(holder_, picked_);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->dump(), R"({"key":")" + backup.key + R"(","vaultId":")" + backup.vault_id + R"(","size":300000})");
    auto info = picked_.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "incoming.bryndlemar");
    EXPECT_EQ(info->folder, "transfer-incoming");
    EXPECT_EQ(picked_.read(0, 300'000)->size(), 300'000u);
    // The second request fails although the phase is still "received": opening the file uses up
    // the key but does not end the session.
    EXPECT_EQ(transfer::transfer_open_received(holder_, picked_).error(), "failed") << "the key is handed out once";
    EXPECT_EQ(state()["phase"], "received");

    // Finishing ends everything at once: the phone is told Done, "done" is published, and the
    // staging folder, the picked file and the held session go.
    EXPECT_TRUE(transfer::transfer_finish(holder_, picked_, "saved")->is_null());
    EXPECT_TRUE(phone.expect(Kind::Done));
    EXPECT_EQ(events().back(), R"({"phase":"done"})");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(picked_.info()) << "the picked file is forgotten";
    EXPECT_TRUE(state().is_null());
}

TEST_F(TransferCommandsTest, FinishOutcomes) {
    struct Case {
        const char* outcome;
        Kind notice;
        const char* state;
    };
    // An outcome the command doesn't know, such as "bogus", ends like "failed". Only "cancelled"
    // sends the phone a Cancel.
    const Case cases[] = {
        {"cancelled", Kind::Cancel, R"({"phase":"failed","reason":"cancelled","canResume":false})"},
        {"bogus", Kind::Failed, R"({"phase":"failed","reason":"failed","canResume":false})"},
        {"failed", Kind::Failed, R"({"phase":"failed","reason":"failed","canResume":false})"},
    };
    // All rounds share one holder and one data folder, so each also shows that the finish before
    // it left room for a new session.
    for (const auto& c : cases) {
        Phone phone = confirmed_phone();
        ASSERT_TRUE(test_phone::send_backup(phone, test_phone::seeded_backup(12, 1000)).ended);
        wait_phase("received");
        EXPECT_TRUE(transfer::transfer_finish(holder_, picked_, c.outcome)->is_null());
        EXPECT_TRUE(phone.expect(c.notice)) << c.outcome;
        EXPECT_EQ(events().back(), c.state) << c.outcome;
        EXPECT_FALSE(fs::exists(staging())) << c.outcome;
    }
}

TEST_F(TransferCommandsTest, FinishBeforeTheFileCancelsRatherThanOrphans) {
    Phone phone = confirmed_phone();
    test_phone::SendOptions options;
    // The phone stops at 1'000'000 of 2'000'000 bytes, which keeps the session in "transferring"
    // when the finish comes.
    options.stop_after = 1'000'000;
    ASSERT_TRUE(test_phone::send_backup(phone, test_phone::seeded_backup(13, 2'000'000), options).accepted);
    wait_phase("transferring");
    // "saved" can't be true of half a file, so the outcome passed in is overruled and the session
    // ends as cancelled.
    EXPECT_TRUE(transfer::transfer_finish(holder_, picked_, "saved")->is_null());
    EXPECT_TRUE(phone.expect(Kind::Cancel));
    EXPECT_EQ(events().back(), R"({"phase":"failed","reason":"cancelled","canResume":false})");
    EXPECT_FALSE(fs::exists(staging())) << "no session is left writing into the folder";
}

TEST_F(TransferCommandsTest, ALockSuspendsAndTheSameCopyResumes) {
    // The phone goes quiet after half the copy; however slow this machine, it is not given up
    // as idle before the lock comes.
    env_.timeouts.idle_timeout = 60s;
    const std::uint64_t total = 6 * 1'048'576;
    // One backup serves both sessions, since only the same copy may be resumed.
    auto backup = test_phone::seeded_backup(14, total);
    {
        Phone phone = confirmed_phone();
        test_phone::SendOptions options;
        const std::uint64_t sent = 3 * 1'048'576;
        options.stop_after = sent;
        ASSERT_TRUE(test_phone::send_backup(phone, backup, options).accepted);
        // "transferring" shows from the offer on, before a byte is in, and a copy with nothing
        // received has nothing to resume: the lock comes once the session has every byte sent.
        const auto end = std::chrono::steady_clock::now() + 60s;
        // A state without a "done" field counts as 0, so the loop also waits through the phases
        // before the first byte.
        while (std::chrono::steady_clock::now() < end && state().value("done", std::uint64_t{0}) < sent) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(state().value("done", std::uint64_t{0}), sent) << state().dump();
        // As the lock's clean-up does: a copy of the handle, the holder released, then suspend.
        std::shared_ptr<transfer::Receiver> held;
        {
            auto locked = holder_.lock();
            // The copied pointer keeps the session alive after the holder's lock is given up.
            held = *locked;
        }
        held->suspend();
        EXPECT_EQ(state().dump(), R"({"phase":"failed","reason":"closed","canResume":true})")
            << "the session stays in the holder";
        EXPECT_TRUE(phone.closed_within(1s)) << "the phone is not told, only disconnected";
    }
    // Unlike a cancel or a finish, a suspend leaves the partial file in place.
    ASSERT_TRUE(fs::exists(staging() / "incoming.bryndlemar"));
    // Measured before the next session starts. The phone must be asked to go on from exactly this
    // size: a lower start would repeat bytes and a higher one would leave a gap.
    const auto held_bytes = fs::file_size(staging() / "incoming.bryndlemar");
    Phone phone = confirmed_phone();
    auto sent = test_phone::send_backup(phone, backup);
    ASSERT_TRUE(sent.ended) << sent.error;
    EXPECT_EQ(sent.from, held_bytes);
    wait_phase("received");
    // The hash covers all 6 MiB, so the kept part and the part sent later must join without a lost
    // or repeated byte.
    EXPECT_EQ(test_phone::file_sha256(staging() / "incoming.bryndlemar"), test_phone::content_sha256(14, total));
}

TEST_F(TransferCommandsTest, CommandsRaceTheSessionThread) {
    // Confirm, cancel, suspend, finish and the state race a running transfer: whatever wins, the
    // session ends in a final state, nothing deadlocks and nothing is left running. A fast machine
    // may receive the whole copy before the finish comes, and the finish then ends it as done.
    for (int round = 0; round < 6; ++round) {
        Phone phone = confirmed_phone();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            test_phone::SendOptions options;
            // Limits how long the sender waits on a session that a racer has ended, so that the
            // join below returns.
            options.timeout = 2s;
            test_phone::send_backup(phone, test_phone::seeded_backup(15, 8 * 1'048'576), options);
        });
        std::vector<std::thread> racers;
        racers.emplace_back([&] {
            while (!stop) {
                (void)transfer::transfer_state(holder_);
                (void)transfer::transfer_confirm(holder_);
            }
        });
        racers.emplace_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
            std::shared_ptr<transfer::Receiver> held;
            {
                auto locked = holder_.lock();
                held = *locked;
            }
            // The cancel or finish may already have emptied the holder, leaving nothing to
            // suspend.
            if (held) held->suspend();
        });
        racers.emplace_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
            if (round % 2 == 0) {
                (void)transfer::transfer_cancel(holder_);
            } else {
                (void)transfer::transfer_finish(holder_, picked_, "saved");
            }
        });
        // Longer than the longest delay, 7 * 5 = 35 ms, so the state and confirm loop is still
        // running when the other two act.
        std::this_thread::sleep_for(50ms);
        stop = true;
        for (auto& racer : racers) racer.join();
        sender.join();
        // Read only after every thread has been joined, so no racer can publish another state
        // behind it.
        auto last = nlohmann::json::parse(events().back());
        EXPECT_TRUE(last["phase"] == "failed" || last["phase"] == "received" || last["phase"] == "done")
            << last.dump();
        // A suspended session stays in the holder and its partial file on the disk. Both are
        // cleared so that the next round starts from nothing.
        transfer::transfer_cancel(holder_);
        fs::remove_all(staging());
    }
}
