// Keys and clicks reach the page in the order the user made them.
//
// Two things would reorder them. While a page is being replaced (a lock, the program's start, a
// reload), no document takes input: what the user types meanwhile would go to the document on its
// way out, or to the new one before it shows its field. And WebKit hands a view's key presses and
// its clicks to the page in queues of their own, each waiting for the page to take its last event:
// on a busy machine a click made after typing reaches the page before the last keys typed.
// So input waits here from the moment a page is replaced until the new document says it takes
// input; after that a press of a mouse button, and all input after it, waits while the document
// has not yet seen every key press handed to it. What waited then goes on in the order it came.
//
// WebKit hands a key event that the page left alone back to GTK, marking the view to pass its next
// key event on unseen, that event being the one coming back. A key event handed back goes on at
// once, never held: a held one given before it would take the mark and never reach the page.
//
// This is the order alone; page_input.h wires it to the web views, their cover and the page.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace framework {

class InputOrder {
public:
    struct Page {
        // Hands an event to the view in service, as if it had come to it; the view's handler asks
        // let_on() about it, which lets it on.
        std::function<void(const GdkEvent*)> give;
        // Asks the view's document how many key presses it has seen, after `delay`; the answer, or
        // a negative count when there is none, comes to keys_seen(), never within this call.
        std::function<void(std::chrono::milliseconds delay)> ask_keys_seen;
    };

    explicit InputOrder(Page page, std::function<std::int64_t()> now_us = &g_get_monotonic_time);
    ~InputOrder();
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    // Whether an event on its way to the page goes on as it is (true), or was held or handed to the
    // view here (false). `at_view`: it is on its way to the view in service; otherwise it reached
    // the cover over that view, or a view that is no longer in service.
    bool let_on(const GdkEvent* event, bool at_view);

    // Whether a key press going elsewhere (to a menu or dialog that grabbed the keyboard after the
    // key was pressed) is one the view handed back, which the view must have instead.
    bool handed_back(const GdkEventKey& key) const;

    // A page is being replaced: input waits for the document loaded after this to take it. It also
    // waits from the start, before any document. What waited for the page being replaced goes.
    void hold();
    // The view's new document exists; it has seen no key press yet.
    void document_committed();
    // The document shows what takes input, its focus where typing goes: what waited goes on.
    void takes_input();
    // The document's answer to ask_keys_seen; negative when it keeps no count.
    void keys_seen(double count);

    bool holding() const { return holding_; }
    std::size_t held() const { return held_.size(); }

    // A page that never counts every key (one given to a document as it went away) holds a click
    // no longer than this.
    static constexpr std::int64_t kLongestClickWaitUs = 5 * G_USEC_PER_SEC;
    static constexpr std::chrono::milliseconds kAskAgain{10};

private:
    // What identifies a key event when it comes back: WebKit hands back a copy of the one it got.
    struct KeySeen {
        GdkEventType type;
        guint32 time;
        guint16 keycode;
        guint keyval;
        guint state;
        explicit KeySeen(const GdkEventKey& key);
        bool operator==(const KeySeen&) const = default;
    };

    bool caught_up() const { return seen_ >= handed_; }
    void keep(const GdkEvent* event);
    void note_given(const GdkEvent* event);
    void give(const GdkEvent* event);
    void go_on();
    void ask(std::chrono::milliseconds delay);

    Page page_;
    std::function<std::int64_t()> now_us_;
    bool holding_ = true;
    bool committed_since_hold_ = false;
    std::deque<GdkEvent*> held_;
    // Key events given to the view that the page has not handed back, newest last; those the page
    // took never come back, so the oldest give way past a bound.
    std::deque<KeySeen> given_;
    std::uint64_t document_ = 0;  // one per document committed
    std::uint64_t handed_ = 0;    // key presses given to this document
    std::uint64_t seen_ = 0;      // the most it has said it saw
    std::int64_t click_waiting_since_us_ = 0;
    bool giving_ = false;
    bool asking_ = false;
    std::uint64_t asked_in_document_ = 0;
};

}  // namespace framework
