#include "framework/input_order.h"

#include <algorithm>
#include <cstdint>
#include <deque>

#include "framework/fatal.h"
#include "framework/key_echoes.h"

namespace framework {
namespace {

// The page counts the key presses it is shown, in a script apart from the page's own, which
// neither see nor change the count. The count starts again with each document.
constexpr const char* kKeysWorld = "bryndlemar-keys";
constexpr const char* kKeysScript =
    "(() => {"
    "  let seen = 0;"
    "  addEventListener('keydown', (event) => { if (event.isTrusted) seen += 1; }, true);"
    "  globalThis.keysSeen = () => seen;"
    "})();";
constexpr const char* kAskKeysSeen = "globalThis.keysSeen?.() ?? -1";
constexpr guint kAskAgainMs = 10;
// A page that never counts every key (keys that went to a document as it was being replaced) holds
// a click no longer than this.
constexpr gint64 kLongestWaitUs = 5 * G_USEC_PER_SEC;

struct KeySeen {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
    guint keyval;
    guint state;

    explicit KeySeen(const GdkEventKey& key)
        : type(key.type), time(key.time), keycode(key.hardware_keycode), keyval(key.keyval), state(key.state) {}
    bool operator==(const KeySeen&) const = default;
};

// Key events the page has not answered about yet cannot outnumber what a user types while it is busy.
constexpr std::size_t kGivenKept = 128;

struct InputOrder {
    explicit InputOrder(WebKitWebView* view) : view(view) {}
    ~InputOrder() {
        if (asking) {
            g_cancellable_cancel(asking);
            g_object_unref(asking);
        }
        if (ask_again) g_source_remove(ask_again);
        for (GdkEvent* event : held) gdk_event_free(event);
    }
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    WebKitWebView* view;  // owns this
    std::uint64_t handed_before_document = 0;
    std::uint64_t seen = 0;  // the most the document has said it was shown
    std::deque<GdkEvent*> held;
    // Key events the view was given, newest last: one that comes again is WebKit handing back a key
    // the page left alone, right after marking the view to pass its next key event on unseen. Held,
    // it would let a key held before it take that mark and never reach the page.
    std::deque<KeySeen> given;
    gint64 waiting_since_us = 0;  // for the press first in line
    bool replaying = false;
    GCancellable* asking = nullptr;  // while a question to the page is out
    guint ask_again = 0;

    bool caught_up() const { return seen >= key_presses_handed(view) - handed_before_document; }
};

void ask(InputOrder& order);

bool is_key(const GdkEvent* event) { return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE; }

// Whether the key event is one the view was given before, handed back by WebKit; it is forgotten.
bool given_before(InputOrder& order, const GdkEvent* event) {
    const KeySeen key(event->key);
    if (auto back = std::find(order.given.begin(), order.given.end(), key); back != order.given.end()) {
        order.given.erase(back);
        return true;
    }
    return false;
}

// Notes a key event going on to the view.
void give(InputOrder& order, const GdkEvent* event) {
    if (!is_key(event)) return;
    if (order.given.size() == kGivenKept) order.given.pop_front();
    order.given.emplace_back(event->key);
}

// Hands on what was held, in order, up to a press that still has keys before it.
void go_on(InputOrder& order) {
    while (!order.held.empty()) {
        GdkEvent* next = order.held.front();
        if (next->type == GDK_BUTTON_PRESS && !order.caught_up() &&
            g_get_monotonic_time() - order.waiting_since_us < kLongestWaitUs) {
            if (!order.asking && !order.ask_again) {
                order.ask_again = g_timeout_add(
                    kAskAgainMs,
                    +[](gpointer data) -> gboolean {
                        guard_callback([&] {
                            auto& order = *static_cast<InputOrder*>(data);
                            order.ask_again = 0;
                            ask(order);
                        });
                        return G_SOURCE_REMOVE;
                    },
                    &order);
            }
            return;
        }
        order.held.pop_front();
        if (next->type == GDK_BUTTON_PRESS) order.waiting_since_us = g_get_monotonic_time();
        if (gtk_widget_get_realized(GTK_WIDGET(order.view))) {
            give(order, next);
            order.replaying = true;
            gtk_widget_event(GTK_WIDGET(order.view), next);
            order.replaying = false;
        }
        gdk_event_free(next);
    }
}

struct Question {
    InputOrder* order;
    GCancellable* cancellable;  // a reference of its own: the order may be gone when the answer comes
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    guard_callback([&] {
        auto* question = static_cast<Question*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool gone = g_cancellable_is_cancelled(question->cancellable);
        g_object_unref(question->cancellable);
        InputOrder* order = question->order;
        delete question;
        if (error) g_error_free(error);
        if (gone) {
            if (value) g_object_unref(value);
            return;
        }
        g_clear_object(&order->asking);
        const double count = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
        if (value) g_object_unref(value);
        // A page that cannot answer, or keeps no count, has nothing to wait for.
        if (count < 0) {
            order->seen = UINT64_MAX;
        } else {
            order->seen = std::max(order->seen, static_cast<std::uint64_t>(count));
        }
        go_on(*order);
    });
}

void ask(InputOrder& order) {
    if (order.asking) return;
    order.asking = g_cancellable_new();
    webkit_web_view_evaluate_javascript(order.view, kAskKeysSeen, -1, kKeysWorld, nullptr, order.asking, on_answer,
                                        new Question{&order, G_CANCELLABLE(g_object_ref(order.asking))});
}

gboolean on_input(GtkWidget*, GdkEvent* event, gpointer data) {
    return guard_callback([&]() -> gboolean {
        auto& order = *static_cast<InputOrder*>(data);
        if (order.replaying) return FALSE;
        if (is_key(event) && given_before(order, event)) return FALSE;
        if (order.held.empty() && (event->type != GDK_BUTTON_PRESS || order.caught_up())) {
            give(order, event);
            return FALSE;
        }
        order.held.push_back(gdk_event_copy(event));
        if (order.held.size() == 1) {
            order.waiting_since_us = g_get_monotonic_time();
            ask(order);
        }
        return TRUE;
    });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    guard_callback([&] {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto& order = *static_cast<InputOrder*>(data);
        order.handed_before_document = key_presses_handed(view);
        order.seen = 0;
        go_on(order);
    });
}

}  // namespace

void keep_clicks_behind_keys(WebKitWebView* view) {
    WebKitUserScript* script = webkit_user_script_new_for_world(kKeysScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kKeysWorld,
                                                                nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    auto* order = new InputOrder(view);
    for (const char* signal : {"key-press-event", "key-release-event", "button-press-event", "button-release-event",
                               "motion-notify-event", "scroll-event"}) {
        g_signal_connect(view, signal, G_CALLBACK(on_input), order);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), order);
    g_object_set_data_full(G_OBJECT(view), "framework-input-order", order,
                           [](gpointer data) { delete static_cast<InputOrder*>(data); });
}

}  // namespace framework
