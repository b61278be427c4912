// The raw link over real TCP in the tests' own network: peers let in one at a time until the page
// answers one, bytes both ways unchanged, a window of bytes the page has yet to take, the events the
// page sees, and closing that never waits for a peer.
#include "transfer/link.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "transfer/commands.h"
#include "transfer_support/network.h"

namespace {

using namespace std::chrono_literals;
using transfer::LinkEvent;
using transfer::Socket;

// The page's channel: every event in order. Its record outlives the test, as a link's thread may.
class Events {
public:
    transfer::LinkSink sink() {
        return [record = record_](LinkEvent event) {
            std::lock_guard lock(record->mutex);
            record->events.push_back(std::move(event));
            record->changed.notify_all();
        };
    }
    // Waits until there are at least n events; a copy of them all.
    std::vector<LinkEvent> wait(std::size_t n, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(record_->mutex);
        record_->changed.wait_for(lock, timeout, [&] { return record_->events.size() >= n; });
        return record_->events;
    }
    std::vector<LinkEvent> wait_closed(std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(record_->mutex);
        record_->changed.wait_for(lock, timeout, [&] {
            return !record_->events.empty() && record_->events.back().type == LinkEvent::Type::Closed;
        });
        return record_->events;
    }
    std::size_t count(LinkEvent::Type type) {
        std::lock_guard lock(record_->mutex);
        return std::count_if(record_->events.begin(), record_->events.end(),
                             [type](const LinkEvent& e) { return e.type == type; });
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<LinkEvent> events;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// A page that takes nothing until told: it keeps each data message's receipt, and counts what the
// program holds for it as the program does, each message with its cost.
struct HoldingPage {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<void>> receipts;
    std::vector<std::uint8_t> bytes;
    std::size_t untaken = 0;
    std::size_t most_held = 0;
    bool accepted = false;

    std::size_t held() const { return untaken + receipts.size() * transfer::kLinkMessageCost; }
    void take_all() {
        receipts.clear();
        untaken = 0;
    }
    static transfer::LinkSink sink(std::shared_ptr<HoldingPage> page) {
        return [page](LinkEvent event) {
            std::lock_guard lock(page->mutex);
            if (event.type == LinkEvent::Type::Accepted) page->accepted = true;
            if (event.type == LinkEvent::Type::Data) {
                page->bytes.insert(page->bytes.end(), event.bytes.begin(), event.bytes.end());
                page->untaken += event.bytes.size();
                page->receipts.push_back(std::move(event.receipt));
                page->most_held = std::max(page->most_held, page->held());
            }
            page->changed.notify_all();
        };
    }
};

// The most the link may hold for a page that takes nothing: the window, and the read that crossed it.
constexpr std::size_t kMostHeld = transfer::kLinkWindow + transfer::kLinkReadSize + transfer::kLinkMessageCost;

class LinkTest : public testing::Test {
protected:
    void SetUp() override { REQUIRE_TEST_NETWORK(); }

    transfer::InterfaceLister network = [] {
        return std::optional<std::vector<transfer::InterfaceAddress>>({{"hostif", test_net::kHostAddress}});
    };

    // link_listen's port.
    std::uint16_t listen(transfer::LinkHolder& holder, Events& events) {
        auto info = transfer::link_listen(holder, network, events.sink());
        EXPECT_TRUE(info) << (info ? "" : info.error());
        EXPECT_EQ((*info)["addresses"], nlohmann::ordered_json::array({"10.213.7.1"}));
        EXPECT_EQ(info->begin().key(), "port");
        return (*info)["port"].get<std::uint16_t>();
    }

    static Socket peer(std::uint16_t port) {
        auto socket = Socket::connect(test_net::kHostAddress, port, 2s);
        EXPECT_TRUE(socket);
        return std::move(*socket);
    }

    // A peer of a link whose page is `page`, past its handshake: the page has answered it.
    Socket answered_peer(transfer::LinkHolder& holder, const std::shared_ptr<HoldingPage>& page) {
        auto info = transfer::link_listen(holder, network, HoldingPage::sink(page));
        EXPECT_TRUE(info);
        Socket phone = peer((*info)["port"].get<std::uint16_t>());
        {
            std::unique_lock lock(page->mutex);
            EXPECT_TRUE(page->changed.wait_for(lock, 3s, [&] { return page->accepted; }));
        }
        EXPECT_TRUE((*transfer::link_for_send(holder))->send(std::vector<std::uint8_t>{0}));
        return phone;
    }

    static std::vector<std::uint8_t> read_exactly(Socket& socket, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        std::size_t got = 0;
        (void)socket.set_read_timeout(3s);
        while (got < size) {
            auto read = socket.read(std::span(bytes).subspan(got));
            if (read.status != Socket::Read::Status::Data) break;
            got += read.size;
        }
        bytes.resize(got);
        return bytes;
    }
};

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

}  // namespace

TEST_F(LinkTest, CarriesBytesBothWaysUnchanged) {
    transfer::LinkHolder holder;
    Events events;
    Socket phone = peer(listen(holder, events));
    ASSERT_EQ(events.wait(1).front().type, LinkEvent::Type::Accepted);

    // The page's bytes reach the peer as they are; the first of them answer the peer.
    auto link = transfer::link_for_send(holder);
    ASSERT_TRUE(link);
    const auto reply = pattern(70'000);
    ASSERT_TRUE((*link)->send(reply));
    EXPECT_EQ(read_exactly(phone, reply.size()), reply);

    // And back: 100,000 bytes at once arrive as several reads of at most 64 KiB, in order.
    const auto sent = pattern(100'000);
    ASSERT_TRUE(phone.write_all(sent));
    std::vector<std::uint8_t> got;
    std::size_t messages = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 3s; got.size() < sent.size() && std::chrono::steady_clock::now() < deadline;) {
        auto all = events.wait(2 + messages, 200ms);
        for (std::size_t i = 1 + messages; i < all.size(); ++i) {
            ASSERT_EQ(all[i].type, LinkEvent::Type::Data);
            EXPECT_GE(all[i].bytes.size(), 1u);
            EXPECT_LE(all[i].bytes.size(), 65'536u);
            got.insert(got.end(), all[i].bytes.begin(), all[i].bytes.end());
            ++messages;
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_GE(messages, 2u);

    // The peer leaving gives one "closed".
    phone.shutdown_both();
    phone.close();
    events.wait_closed();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.count(LinkEvent::Type::Closed), 1u);
    EXPECT_EQ(events.count(LinkEvent::Type::Accepted), 1u);
}

TEST_F(LinkTest, EventsInThePagesForm) {
    EXPECT_EQ((LinkEvent{LinkEvent::Type::Accepted, {}, 3}.to_json().dump()), R"({"peer":3,"type":"accepted"})");
    EXPECT_EQ((LinkEvent{LinkEvent::Type::Dropped, {}}.to_json().dump()), R"({"type":"dropped"})");
    EXPECT_EQ((LinkEvent{LinkEvent::Type::Closed, {}}.to_json().dump()), R"({"type":"closed"})");
    EXPECT_EQ((LinkEvent{LinkEvent::Type::Data, {0xfb, 0xff, 0x00, 'a'}}.to_json().dump()), R"({"bytes":"+/8AYQ==","type":"data"})");
}

TEST_F(LinkTest, SendsNeedAPeerAndAnOpenLink) {
    transfer::LinkHolder holder;
    Events events;
    const auto port = listen(holder, events);
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ((*transfer::link_for_send(holder))->send(bytes).error(), "No connection");
    EXPECT_EQ(transfer::link_close(holder).value(), nullptr);
    EXPECT_EQ(transfer::link_for_send(holder).error(), "closed");
    EXPECT_EQ(transfer::link_close(holder).value(), nullptr) << "closing nothing is fine";
    // The listener went away silently within about 50 ms.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(Socket::connect(test_net::kHostAddress, port, 1s));
    EXPECT_TRUE(events.wait(1, 100ms).empty());
}

TEST_F(LinkTest, PeersOneAtATimeUntilThePageAnswersOne) {
    transfer::LinkHolder holder;
    Events events;
    const auto port = listen(holder, events);
    auto link = *transfer::link_for_send(holder);
    const std::vector<std::uint8_t> answer = {0, 1, 9};

    // A stranger first; the phone waits behind it, not yet let in.
    Socket stranger = peer(port);
    const std::uint64_t first = events.wait(1).back().peer;
    ASSERT_GE(first, 1u);
    Socket phone = peer(port);
    EXPECT_EQ(events.wait(2, 200ms).size(), 1u);

    // The page finds the stranger's handshake failed: a refusal naming another peer does nothing,
    // its own lets it go, and the phone comes in.
    link->refuse(first + 1);
    EXPECT_EQ(events.wait(2, 200ms).size(), 1u);
    link->refuse(first);
    auto seen = events.wait(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].type, LinkEvent::Type::Dropped);
    EXPECT_EQ(seen[2].type, LinkEvent::Type::Accepted);
    EXPECT_EQ(seen[2].peer, first + 1);
    EXPECT_EQ(read_exactly(stranger, 1).size(), 0u) << "the stranger sees the end";
    EXPECT_EQ(link->send(answer, first).error(), "No connection") << "bytes for the stranger never reach the phone";

    // The page answers the phone: it stays, and nobody else gets in.
    ASSERT_TRUE(link->send(answer, first + 1));
    EXPECT_EQ(read_exactly(phone, answer.size()), answer);
    EXPECT_FALSE(Socket::connect(test_net::kHostAddress, port, 1s)) << "the listener closed with the answer";
    link->refuse(first + 1);
    ASSERT_TRUE(link->send(answer)) << "an answered peer is never let go";
}

TEST_F(LinkTest, BeforeItsAnswerAPeerSendsOneFrameAndEndsWithoutEndingTheLink) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool close;
        std::size_t least, most;  // bytes the page sees before the peer is let go: one frame at most
    };
    std::vector<std::uint8_t> overlong = {0, 3, 'a', 'b', 'c', 'd'};
    std::vector<std::uint8_t> flood(1 << 20, 0xff);
    const Case cases[] = {
        {"a frame and a byte more", overlong, false, 0, 5},
        {"a megabyte of noise", flood, false, 0, 65'537},
        {"one frame, then its end", {0, 2, 'o', 'k'}, true, 4, 4},
        {"its end at once", {}, true, 0, 0},
    };
    for (const auto& c : cases) {
        transfer::LinkHolder holder;
        Events events;
        const auto port = listen(holder, events);
        Socket stranger = peer(port);
        events.wait(1);
        if (!c.bytes.empty()) (void)stranger.write_all(c.bytes);
        if (c.close) stranger.shutdown_both();
        std::vector<LinkEvent> seen;
        for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
            seen = events.wait(seen.size() + 1, 100ms);
            if (seen.back().type == LinkEvent::Type::Dropped) break;
        }
        ASSERT_EQ(seen.back().type, LinkEvent::Type::Dropped) << c.what;
        std::size_t forwarded = 0;
        for (const auto& event : seen) forwarded += event.bytes.size();
        EXPECT_GE(forwarded, c.least) << c.what;
        EXPECT_LE(forwarded, c.most) << c.what;
        EXPECT_EQ(events.count(LinkEvent::Type::Closed), 0u) << c.what;
        // The code stays good: the next peer is let in.
        Socket phone = peer(port);
        auto next = events.wait(seen.size() + 1);
        EXPECT_EQ(next.back().type, LinkEvent::Type::Accepted) << c.what;
        EXPECT_EQ(next.back().peer, seen.front().peer + 1) << c.what;
    }
}

TEST_F(LinkTest, StopsReadingWhileThePageHasAWindowOfBytesToTake) {
    transfer::LinkHolder holder;
    auto page = std::make_shared<HoldingPage>();
    Socket phone = answered_peer(holder, page);

    const auto sent = pattern(48 * 1024 * 1024);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        (void)phone.write_all(sent);
        written = true;
    });
    bool filled = false;
    {
        std::unique_lock lock(page->mutex);
        filled = page->changed.wait_for(lock, 60s, [&] { return page->held() >= transfer::kLinkWindow; });
    }
    EXPECT_TRUE(filled);
    if (filled) {
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(page->mutex);
        EXPECT_LE(page->held(), kMostHeld);
        EXPECT_FALSE(written) << "the sender is held back";
    }

    // The page takes what it has, as it comes: every byte arrives, in order.
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
        std::unique_lock lock(page->mutex);
        page->take_all();
        if (page->bytes.size() >= sent.size()) break;
        page->changed.wait_for(lock, 50ms);
    }
    writer.join();
    std::lock_guard lock(page->mutex);
    EXPECT_TRUE(page->bytes == sent);
    EXPECT_LE(page->most_held, kMostHeld);
}

// A peer that writes a byte at a time makes a message of each byte, and every message the page has
// yet to take costs the program far more than its byte: reading stops once they cost a window.
TEST_F(LinkTest, APeerWritingByteByByteIsHeldBackByWhatItsMessagesCost) {
    transfer::LinkHolder holder;
    auto page = std::make_shared<HoldingPage>();
    Socket phone = answered_peer(holder, page);
    ASSERT_TRUE(phone.set_nodelay());

    // Each byte is written once the one before has reached the page, so that every read takes one
    // byte; the link that stops reading leaves the last one waiting. Counted in bytes alone, a window
    // would let millions of them in.
    const std::size_t most_messages = kMostHeld / (1 + transfer::kLinkMessageCost);
    const auto sent = pattern(4 * most_messages);
    std::size_t written = 0;
    while (written < sent.size()) {
        ASSERT_TRUE(phone.write_all(std::span(sent).subspan(written, 1)));
        ++written;
        std::unique_lock lock(page->mutex);
        if (!page->changed.wait_for(lock, 2s, [&] { return page->bytes.size() == written; })) break;
    }
    {
        std::lock_guard lock(page->mutex);
        std::printf("%zu one-byte messages wait for the page: %zu KiB counted with their cost\n",
                    page->receipts.size(), page->held() / 1024);
        EXPECT_LT(written, sent.size()) << "the link read every byte as a message of its own";
        EXPECT_LE(page->most_held, kMostHeld);
    }

    // The page takes its messages: the link reads on, and every byte arrives once, in order.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        std::unique_lock lock(page->mutex);
        page->take_all();
        if (page->bytes.size() >= written) break;
        page->changed.wait_for(lock, 50ms);
    }
    std::lock_guard lock(page->mutex);
    EXPECT_TRUE(std::ranges::equal(page->bytes, std::span(sent).first(written)));
}

TEST_F(LinkTest, ANewListenReplacesTheLink) {
    transfer::LinkHolder holder;
    Events first_events, second_events;
    const auto first_port = listen(holder, first_events);
    Socket phone = peer(first_port);
    first_events.wait(1);
    const auto second_port = listen(holder, second_events);
    EXPECT_NE(second_port, first_port);
    auto first = first_events.wait_closed();
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first.back().type, LinkEvent::Type::Closed);
    auto second = second_events.wait(1, 100ms);
    EXPECT_TRUE(second.empty()) << second.front().to_json().dump();
}

TEST_F(LinkTest, ASessionThatOutlivedItsLinkNeitherWritesToNorClosesTheNext) {
    transfer::LinkHolder holder;
    Events old_events, events;
    Socket old_phone = peer(listen(holder, old_events));
    const std::uint64_t old_peer = old_events.wait(1).back().peer;
    ASSERT_TRUE((*transfer::link_for_send(holder))->send(std::vector<std::uint8_t>{1}, old_peer));
    // The user starts again: the new link's first peer is no namesake of the old one's.
    Socket phone = peer(listen(holder, events));
    const std::uint64_t new_peer = events.wait(1).back().peer;
    EXPECT_NE(new_peer, old_peer);

    // The old session's last message and close, late, go nowhere.
    auto link = *transfer::link_for_send(holder);
    EXPECT_EQ(link->send(std::vector<std::uint8_t>{0, 4, 'F', 'A', 'I', 'L'}, old_peer).error(), "No connection");
    EXPECT_EQ(transfer::link_close(holder, old_peer).value(), nullptr);
    ASSERT_TRUE(transfer::link_for_send(holder)) << "the new link stays open";
    const std::vector<std::uint8_t> answer = {0, 2, 'o', 'k'};
    ASSERT_TRUE(link->send(answer, new_peer));
    EXPECT_EQ(read_exactly(phone, answer.size()), answer) << "and its phone reads only its own session's bytes";

    // Its own session's close ends it.
    EXPECT_EQ(transfer::link_close(holder, new_peer).value(), nullptr);
    EXPECT_EQ(transfer::link_for_send(holder).error(), "closed");
    EXPECT_EQ(read_exactly(phone, 1).size(), 0u);
}

TEST_F(LinkTest, ACloseNamingAPeerTheLinkLetGoLeavesItsNextPeerConnected) {
    transfer::LinkHolder holder;
    Events events;
    const auto port = listen(holder, events);
    auto link = *transfer::link_for_send(holder);
    Socket stranger = peer(port);
    const std::uint64_t first = events.wait(1).back().peer;
    link->refuse(first);
    Socket phone = peer(port);
    auto seen = events.wait(3);
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[2].type, LinkEvent::Type::Accepted);
    const std::uint64_t next = seen[2].peer;
    ASSERT_NE(next, first);

    // The stranger's session closes late: the link, now the phone's, stays open and in the holder.
    EXPECT_FALSE(link->close(first));
    EXPECT_EQ(transfer::link_close(holder, first).value(), nullptr);
    ASSERT_TRUE(transfer::link_for_send(holder));
    const std::vector<std::uint8_t> answer = {0, 2, 'o', 'k'};
    ASSERT_TRUE(link->send(answer, next));
    EXPECT_EQ(read_exactly(phone, answer.size()), answer);

    // The phone's own session's close ends it.
    EXPECT_EQ(transfer::link_close(holder, next).value(), nullptr);
    EXPECT_EQ(transfer::link_for_send(holder).error(), "closed");
    EXPECT_EQ(link->send(answer, next).error(), "No connection");
    EXPECT_EQ(read_exactly(phone, 1).size(), 0u) << "the phone sees the end";
}

TEST_F(LinkTest, ClosingFromHereEndsThePeerOnce) {
    transfer::LinkHolder holder;
    Events events;
    Socket phone = peer(listen(holder, events));
    events.wait(1);
    auto link = *transfer::link_for_send(holder);
    transfer::link_close(holder);
    link->close();  // again: nothing more happens
    EXPECT_EQ(events.wait_closed().back().type, LinkEvent::Type::Closed);
    EXPECT_EQ(read_exactly(phone, 1).size(), 0u) << "the peer sees the end";
    const std::vector<std::uint8_t> bytes = {1};
    EXPECT_EQ(link->send(bytes).error(), "No connection");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.count(LinkEvent::Type::Closed), 1u);
}

TEST_F(LinkTest, APeerStillSendingReadsThePagesLastMessageThenAnOrderlyEnd) {
    Events events;  // takes nothing: the link stops reading once a window waits
    // A linger longer than any wait here: the peer's own end finishes it.
    auto listening = transfer::Link::listen(events.sink(), transfer::kLinkWindow, 60s);
    ASSERT_TRUE(listening);
    auto& [link, port] = *listening;
    Socket phone = peer(port);
    events.wait(1);
    // The page answers the peer, which then sends 64 MiB: more than the link's window and the
    // connection's buffers hold, so they go through only while the link reads them.
    ASSERT_TRUE(link->send(std::vector<std::uint8_t>{7}));
    const auto stream = pattern(64 * 1024 * 1024);
    auto sending = std::async(std::launch::async, [&] { return phone.write_all(stream).has_value(); });
    // The page ends the session as it does: its last message (a FAIL), then the close, after which
    // only the link's own thread holds the link.
    const std::vector<std::uint8_t> last = {0, 4, 'F', 'A', 'I', 'L'};
    ASSERT_TRUE(link->send(last));
    link->close();
    link.reset();
    EXPECT_TRUE(sending.get()) << "the link read on after the close";
    EXPECT_EQ(read_exactly(phone, 1 + last.size()), (std::vector<std::uint8_t>{7, 0, 4, 'F', 'A', 'I', 'L'}));
    (void)phone.set_read_timeout(10s);
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(phone.read(buffer).status, Socket::Read::Status::End) << "the end, not a reset";
    phone.close();
    const auto seen = events.wait_closed();
    EXPECT_EQ(seen.back().type, LinkEvent::Type::Closed);
    EXPECT_EQ(events.count(LinkEvent::Type::Closed), 1u);
}

TEST_F(LinkTest, APeerThatSendsOnAfterACloseIsCutOff) {
    Events events;
    auto listening = transfer::Link::listen(events.sink(), transfer::kLinkWindow, 200ms);
    ASSERT_TRUE(listening);
    auto& [link, port] = *listening;
    Socket phone = peer(port);
    events.wait(1);
    ASSERT_TRUE(link->send(std::vector<std::uint8_t>{0}));
    link->close();
    link.reset();
    const auto piece = pattern(1024 * 1024);
    std::uint64_t sent = 0;
    while (sent < (8ull << 30) && phone.write_all(piece)) sent += piece.size();
    EXPECT_LT(sent, 8ull << 30) << "once its linger is over the link closes under the peer";
}

TEST_F(LinkTest, HoldsAtMostAWindowOfUnwrittenBytesAndACloseEndsASendThePeerDoesNotTake) {
    constexpr std::size_t window = 32 * 1024 * 1024;
    Events events;
    auto listening = transfer::Link::listen(events.sink(), window);
    ASSERT_TRUE(listening);
    std::shared_ptr<transfer::Link> link = listening->first;
    const std::uint16_t port = listening->second;
    // A peer that reads nothing, with a receive buffer far smaller than the window.
    Socket phone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    setsockopt(phone.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    std::memcpy(&address.sin_addr, test_net::kHostAddress.data(), 4);
    ASSERT_EQ(::connect(phone.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    events.wait(1);

    // More than the window at once is refused, not held; written bytes leave the window.
    EXPECT_EQ(link->take(std::vector<std::uint8_t>(window + 1)).error(), "No buffer space available");
    ASSERT_TRUE(link->send(std::vector<std::uint8_t>{0, 1, 7}));

    // A window's worth the peer never takes: another send is refused at once while it waits.
    auto stalled = link->take(pattern(window));
    ASSERT_TRUE(stalled);
    EXPECT_EQ(link->take(std::vector<std::uint8_t>{1}).error(), "No buffer space available");
    std::expected<void, std::string> outcome;
    std::thread sender([&, outgoing = std::move(*stalled)] { outcome = link->send(outgoing); });
    pollfd arrived{phone.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, -1), 1) << "the write has begun, and cannot end while the peer reads nothing";

    // The close ends the waiting write with an error, and the link with it.
    link->close();
    sender.join();
    EXPECT_FALSE(outcome);
    EXPECT_NE(outcome.error(), "No buffer space available");
    EXPECT_EQ(events.wait_closed().back().type, LinkEvent::Type::Closed);
    EXPECT_EQ(link->take(std::vector<std::uint8_t>{1}).error(), "No connection");
    // The peer gets what reached it, then the end.
    (void)phone.set_read_timeout(3s);
    std::vector<std::uint8_t> buffer(65'536);
    auto read = phone.read(buffer);
    while (read.status == Socket::Read::Status::Data) read = phone.read(buffer);
    EXPECT_EQ(read.status, Socket::Read::Status::End);
}

TEST_F(LinkTest, AResetPeerGivesTheSystemsTextNotASignal) {
    transfer::LinkHolder holder;
    Events events;
    Socket phone = peer(listen(holder, events));
    events.wait(1);
    ASSERT_TRUE((*transfer::link_for_send(holder))->send(std::vector<std::uint8_t>{0}));
    // Close with a reset rather than an orderly end.
    linger hard{1, 0};
    setsockopt(phone.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    phone.close();
    events.wait_closed();
    auto link = *transfer::link_for_send(holder);
    const auto bytes = pattern(100'000);
    std::string error;
    for (int i = 0; i < 3 && error.empty(); ++i) {
        auto sent = link->send(bytes);
        if (!sent) error = sent.error();
    }
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "No connection");
}

TEST_F(LinkTest, NoNetworkLeavesTheCurrentLink) {
    transfer::LinkHolder holder;
    Events events;
    const auto port = listen(holder, events);
    test_net::without_network([&] {
        auto refused = transfer::link_listen(holder, transfer::system_interfaces, events.sink());
        EXPECT_EQ(refused.error(), "no-wifi");
    });
    EXPECT_TRUE(transfer::link_for_send(holder)) << "the link stays current";
    Socket phone = peer(port);
    EXPECT_EQ(events.wait(1).front().type, LinkEvent::Type::Accepted) << "and keeps listening";
}
