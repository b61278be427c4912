// Carries calls from the page to the host and answers, events and channel messages back.
//
// JSON calls arrive through a script message handler with reply; byte calls POST to
// /__ipc/<name> on the app's own origin. Every call is checked before it goes anywhere: the
// calling view must be one this transport attached, showing the app's own page, and the name
// must be granted to that view's window.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/web_runtime.h"

namespace framework {

// Sends one answer to one call, from any thread, at most once. An answer that is never sent
// leaves the page's call pending.
class Resolver {
public:
    struct Target;
    explicit Resolver(std::shared_ptr<Target> target) : target_(std::move(target)) {}

    // Answers as an HTTP-style response: 200 with the value or the bytes, 400 with the error.
    static Resolver to_response(std::function<void(SchemeResponse)> respond);

    void ok_json(std::string json);                  // the call resolves with this JSON value
    void ok_bytes(std::vector<std::uint8_t> bytes);  // the call resolves with raw bytes
    void err_json(std::string json);                 // the call rejects with this JSON value

private:
    std::shared_ptr<Target> target_;
};

// A web view held without keeping it alive; get() only on the main thread.
class WeakView {
public:
    explicit WeakView(WebKitWebView* view) { g_weak_ref_init(&ref_, view); }
    ~WeakView() { g_weak_ref_clear(&ref_); }
    WeakView(const WeakView&) = delete;
    WeakView& operator=(const WeakView&) = delete;
    // A new reference (release with g_object_unref), or null when the view is gone.
    WebKitWebView* get() { return static_cast<WebKitWebView*>(g_weak_ref_get(&ref_)); }

private:
    GWeakRef ref_;
};

struct Invocation {
    std::string name;
    // JSON text of the arguments (wiped when the invocation dies), or a raw byte body.
    std::variant<std::string, std::vector<std::uint8_t>> payload;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string window_label;
    std::shared_ptr<WeakView> view;  // the calling view
    Resolver resolver;

    Invocation(std::string name, std::variant<std::string, std::vector<std::uint8_t>> payload, Resolver resolver);
    Invocation(Invocation&&) = default;
    Invocation& operator=(Invocation&&) = default;
    ~Invocation();

    std::optional<std::string_view> header(std::string_view name) const;
};

// Messages for one page callback, delivered in the order they were sent.
//
// A channel calls into the page at most once per kDeliveryGap; what is sent meanwhile waits and
// goes in the next call, up to kMostDelivery bytes of message text, each message still handed to
// the page's handler on its own. A message sent kDeliveryGap or more after the last call goes at
// once. Every call into the page larger than a few kilobytes costs a shared memory mapping of its
// own on both sides of WebKit's process channel: one per message of a peer's 64 KiB reads kept
// both processes mapping and unmapping hundreds of times a second, and on a busy machine that held
// up the window for up to a second.
class Channel {
public:
    static constexpr std::chrono::milliseconds kDeliveryGap{10};
    static constexpr std::size_t kMostDelivery = 1024 * 1024;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` reads the clock that spaces the calls; tests pass one they control.
    Channel(std::uint64_t id, std::shared_ptr<WeakView> view, Clock now = &std::chrono::steady_clock::now)
        : id_(id), view_(std::move(view)), queue_(std::make_shared<Queue>(std::move(now))) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues a JSON message, from any thread; a page that is gone drops it. A receipt is held
    // until the page has handled the message (the promise its handler gave included, and those of
    // the messages delivered with it), or until the message is dropped: its sender learns what the
    // page still has to take.
    void send(std::string json, std::shared_ptr<void> receipt = nullptr);
    std::uint64_t id() const { return id_; }

    // Holds the lock of the channel's queue while the result lives, as a sender held up inside
    // send() on a busy machine would: for tests of what the deliveries due meanwhile do.
    std::unique_lock<std::mutex> hold_queue() { return std::unique_lock(queue_->mutex); }

private:
    struct Waiting {
        std::uint64_t index;
        std::string json;
        std::shared_ptr<void> receipt;
    };
    struct Queue {
        explicit Queue(Clock clock) : now(std::move(clock)) {}
        const Clock now;
        std::mutex mutex;
        std::deque<Waiting> waiting;
        std::uint64_t next_index = 0;
        bool delivery_due = false;  // a delivery is queued on the main thread
        std::chrono::steady_clock::time_point last_delivery{};
    };
    // Queues a delivery on the main thread to run after `wait`, never within this call: a delivery
    // run inside another would reach the page before the batch that the other one took.
    static void schedule(std::uint64_t id, std::shared_ptr<WeakView> view, std::shared_ptr<Queue> queue,
                         std::chrono::milliseconds wait);
    // On the main thread: hands the page what waits, and queues the next delivery if more does.
    static void deliver(std::uint64_t id, const std::shared_ptr<WeakView>& view, const std::shared_ptr<Queue>& queue);

    std::uint64_t id_;
    std::shared_ptr<WeakView> view_;
    // Shared with the deliveries on their way, which outlive a channel let go of meanwhile.
    std::shared_ptr<Queue> queue_;
};

struct IpcOptions {
    // The permission check: command key, window label, whether the page is the app's own.
    std::function<bool(std::string_view key, std::string_view window_label, bool local)> allowed;
    // Whether a view's current address is the app's own page.
    std::function<bool(const char* uri)> is_app_page;
    // Starts an admitted program command; false when the name is unknown.
    std::function<bool(Invocation&&)> dispatch;
    std::string version;  // answer of plugin:app|version
    // Sees every event sent to the pages (test builds record them).
    std::function<void(const std::string& event, const std::string& payload)> on_emit;
};

class IpcTransport {
public:
    explicit IpcTransport(IpcOptions options);
    ~IpcTransport();
    IpcTransport(const IpcTransport&) = delete;
    IpcTransport& operator=(const IpcTransport&) = delete;

    // Accepts calls from view, whose window carries label, until the view ends.
    void attach(WebKitWebView* view, std::string label);
    // How many views it accepts calls from.
    std::size_t attached_views() const { return views_.size(); }

    static constexpr std::string_view kBytePath = "/__ipc/";
    // The most UTF-16 code units of a message's argument text; a call with more is refused before
    // its arguments are read. The page sends larger arguments as a request body.
    static constexpr double kMaxMessageArguments = 16 << 20;
    // Longer than any command name; of a longer name only this much is read.
    static constexpr double kMaxMessageName = 1024;
    // A POST to kBytePath of the app scheme: checks and dispatches it like a message call.
    void handle_request(SchemeRequest request, std::function<void(SchemeResponse)> respond);

    // Sends an event with a JSON payload to every attached page, from any thread.
    void emit(std::string event, std::string payload_json);

    // A channel handle the page passed as an argument ("__CHANNEL__:<id>") for the calling view.
    static std::shared_ptr<Channel> channel_for(const Invocation& invocation, std::string_view handle);

private:
    struct Attached;
    void receive(Invocation&& invocation, WebKitWebView* view);
    const Attached* find(WebKitWebView* view) const;
    static void view_ended(gpointer attached, GObject* view);

    IpcOptions options_;
    std::vector<std::unique_ptr<Attached>> views_;
};

}  // namespace framework
