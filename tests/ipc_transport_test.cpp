// The transport holds the views it carries calls for only as long as they live: a lock puts a new
// view in service for every fresh page, and every event sent walks the list of views.
#include "framework/ipc_transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "web_view_support.h"

namespace {

using test_support::run_until;

class IpcTransportTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "a display is needed for web views"; }

    // A view as the window holds one; it ends with the last reference.
    static WebKitWebView* new_view() { return WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new())); }
};

TEST_F(IpcTransportTest, ForgetsEachViewThatEnds) {
    framework::IpcTransport transport({});
    WebKitWebView* page = new_view();
    transport.attach(page, "main");
    for (int lock = 0; lock < 50; ++lock) {
        WebKitWebView* ended = new_view();
        transport.attach(ended, "main");
        g_object_unref(ended);
    }
    EXPECT_EQ(transport.attached_views(), 1u);
    g_object_unref(page);
    EXPECT_EQ(transport.attached_views(), 0u);
}

TEST_F(IpcTransportTest, AViewMayOutliveTheTransport) {
    WebKitWebView* view = new_view();
    {
        framework::IpcTransport transport({});
        transport.attach(view, "main");
        EXPECT_EQ(transport.attached_views(), 1u);
    }
    // Ending the view afterwards touches nothing of the transport that is gone.
    g_object_unref(view);
}

}  // namespace

// A page's side of channels: the handler the host calls, one promise per message that the test
// settles, and a count of the host's calls (each reads the handler's object once).
constexpr const char* kChannelPage = R"(<script>
  window.calls = 0;
  window.got = [];
  window.settle = [];
  const delivery = {
    event() {},
    channel(id, index, message) {
      window.got.push({ call: window.calls, index, n: JSON.parse(message).n, length: message.length });
      return new Promise((settled) => window.settle.push(settled));
    },
  };
  Object.defineProperty(window, '__BRYNDLEMAR_IPC__', { get() { window.calls += 1; return delivery; } });
</script>)";

class ChannelTest : public IpcTransportTest {
protected:
    void SetUp() override {
        IpcTransportTest::SetUp();
        view_ = new_view();
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded_);
        webkit_web_view_load_html(view_, kChannelPage, "http://channel.test/");
        ASSERT_TRUE(run_until([&] { return loaded_; }));
    }
    void TearDown() override {
        if (view_) g_object_unref(view_);
    }

    // The script's result, read as JSON; discarded for an error.
    nlohmann::json eval(const std::string& script) {
        return nlohmann::json::parse(test_support::evaluate(view_, "JSON.stringify(" + script + ")"), nullptr, false);
    }

    // Waits until the page's handler has had `count` messages; what it got.
    nlohmann::json got(std::size_t count) {
        nlohmann::json messages;
        EXPECT_TRUE(run_until([&] {
            messages = eval("window.got");
            return messages.is_array() && messages.size() >= count;
        }));
        return messages;
    }

    std::shared_ptr<framework::WeakView> weak() const { return std::make_shared<framework::WeakView>(view_); }

    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
};

std::string message(int n, std::size_t padding = 0) {
    return nlohmann::json{{"n", n}, {"pad", std::string(padding, 'x')}}.dump();
}

// One field of each message the page got, in the order it got them.
std::vector<int> field(const nlohmann::json& messages, const char* name) {
    std::vector<int> values;
    for (const auto& delivered : messages) values.push_back(delivered[name].get<int>());
    return values;
}

std::vector<int> in_order(int count) {
    std::vector<int> values(count);
    std::iota(values.begin(), values.end(), 0);
    return values;
}

// After a call, messages sent meanwhile go together in the next one, each handed to the page's
// handler on its own, in order, once, whether the first of them came within the gap after that
// call (and waits for its end) or past it (and goes at once): the rest, sent before the main loop
// turns, join it. Every receipt is held until the page has taken the whole call.
TEST_F(ChannelTest, MessagesSentMeanwhileGoInOneCallInOrder) {
    using namespace std::chrono_literals;
    for (const std::chrono::milliseconds later : {0ms, framework::Channel::kDeliveryGap - 1ms,
                                                   framework::Channel::kDeliveryGap, 50ms}) {
        SCOPED_TRACE(testing::Message() << "the rest sent " << later.count() << " ms after the first call");
        eval("window.calls = 0, window.got = [], window.settle = [], 1");
        auto now = std::chrono::steady_clock::time_point(1h);
        framework::Channel channel(7, weak(), [&now] { return now; });
        std::vector<std::weak_ptr<void>> receipts;
        auto send = [&](int n) {
            auto receipt = std::make_shared<int>(n);
            receipts.push_back(receipt);
            channel.send(message(n), std::move(receipt));
        };
        send(0);
        ASSERT_EQ(got(1).size(), 1u);
        now += later;
        for (int n = 1; n < 200; ++n) send(n);
        const auto messages = got(200);
        ASSERT_EQ(messages.size(), 200u);
        EXPECT_EQ(field(messages, "n"), in_order(200));
        EXPECT_EQ(field(messages, "index"), in_order(200));
        std::map<int, int> messages_per_call;
        for (const auto& delivered : messages) ++messages_per_call[delivered["call"].get<int>()];
        EXPECT_EQ(messages_per_call, (std::map<int, int>{{1, 1}, {2, 199}}));
        EXPECT_EQ(eval("window.calls"), 2);

        eval("window.settle[0](), window.settle.slice(1, 199).forEach((settle) => settle()), 1");
        ASSERT_TRUE(run_until([&] { return receipts[0].expired(); }));
        // One message of the second call still waits to be taken: none of its receipts is let go.
        for (int pass = 0; pass < 20; ++pass) g_main_context_iteration(nullptr, FALSE);
        eval("1");
        for (int n = 1; n < 200; ++n) EXPECT_FALSE(receipts[n].expired()) << n;
        eval("window.settle[199](), 1");
        EXPECT_TRUE(run_until([&] { return std::ranges::all_of(receipts, [](const auto& r) { return r.expired(); }); }));
    }
}

// A sender held up while it holds the channel's queue (a busy machine) holds up the delivery that
// is due, and the next one must still reach the page after it.
TEST_F(ChannelTest, CallsKeepTheirOrderWhileASenderHoldsTheQueue) {
    framework::Channel channel(9, weak());
    constexpr int kCount = 8;
    // One message to a call, so that every delivery leaves more waiting and queues the next.
    for (int n = 0; n < kCount; ++n) channel.send(message(n, framework::Channel::kMostDelivery / 2));
    std::jthread sender([&channel](std::stop_token stop) {
        while (!stop.stop_requested()) {
            {
                auto held = channel.hold_queue();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto messages = got(kCount);
    sender.request_stop();
    EXPECT_EQ(field(messages, "index"), in_order(kCount));
}

// A call carries at most kMostDelivery bytes of message text: large messages that wait go in
// several calls, still in order.
TEST_F(ChannelTest, ACallCarriesAtMostItsShareOfText) {
    framework::Channel channel(8, weak());
    constexpr int kCount = 12;
    const std::size_t padding = framework::Channel::kMostDelivery / 4;
    for (int n = 0; n < kCount; ++n) channel.send(message(n, padding));
    const auto messages = got(kCount);
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kCount));
    std::map<int, std::size_t> text_per_call;
    for (int n = 0; n < kCount; ++n) {
        EXPECT_EQ(messages[n]["n"], n);
        text_per_call[messages[n]["call"].get<int>()] += messages[n]["length"].get<std::size_t>();
    }
    for (const auto& [call, text] : text_per_call) EXPECT_LE(text, framework::Channel::kMostDelivery) << "call " << call;
    EXPECT_GE(text_per_call.size(), 4u);
}
