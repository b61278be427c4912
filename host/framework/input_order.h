// Keys, clicks and touches reach the page in the order the user made them.
//
// Two things would reorder them. While a page is being replaced (a lock, the program's start, a
// reload), no document takes input: what the user types meanwhile would go to the document on its
// way out, or to the new one before it shows its field. And WebKit hands a view's key presses and
// its pointer and touch events to the page in queues of their own, each waiting for the page to
// take its last event: on a busy machine a click made after typing reaches the page before the
// last keys typed.
//
// So input waits here from the moment a page is replaced until the new document says it takes
// input, and goes on then in the order it came. The wait has bounds, so that a page that never
// says so (a load that never commits, a script that fails before the page shows) cannot keep the
// window's input for good: a load stopped or failed before it commits gives the input back to the
// document that stays; past kLongestHoldUs after the hold began or a document committed, or past
// kMostHeld events, what waited goes to the document in service and the wait ends. After that, a
// press of a mouse button or a touch, and all input after it, waits while the document has not yet
// seen every key press handed to it, at most kLongestClickWaitUs.
//
// The view's input method is off while a page is replaced. An input method can take a key before
// any widget sees it and hand it back later, or turn keys into text of its own (a dead key and a
// letter into one accented letter) and hand that to the view directly: both would pass the wait, or
// come out behind keys typed later. With it off, held keys are raw keys; once the wait ends, the
// input method is on again before they go on, and they pass it like keys typed then, in order with
// those. A key an input method hands back (the same key, marked in state bits of its own) goes on
// at once and counts once.
//
// Only what reaches the view or its cover waits: the window's accelerators (the menu's shortcuts,
// the lock among them) act on a key before the view sees it, as they always do.
//
// WebKit hands a key event that the page left alone back to GTK, marking the view to pass its next
// key event on unseen, that event being the one coming back. A key event handed back goes on at
// once, never held: a held one given before it would take the mark and never reach the page. To
// tell it, the order remembers each key event it gave, by its time, its type and a digest of the
// rest under a key of the order's own. Keys typed take few values, so the key and a digest together
// tell which key it was: the keys of the last kGivenKept events given can be read from the
// process's memory for as long as they are kept. A hold replaces the key and keeps the one before
// only for what was given before it, all of which goes, wiped, once the hold ends; held events are
// wiped when they go.
//
// This is the order alone; page_input.h wires it to the web views, their cover and the page.
#pragma once

#include <gtk/gtk.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>

namespace framework {

// Frees an event copied here, wiping what it holds of a key first.
void forget_event(GdkEvent* event);

class InputOrder {
public:
    struct Page {
        // Hands an event to the view in service, as if it had come to it; the view's handler asks
        // let_on() about it, which lets it on.
        std::function<void(const GdkEvent*)> give;
        // Asks the view's document how many key presses it has seen, after `delay`; the answer, or
        // a negative count when there is none, comes to keys_seen(), never within this call.
        std::function<void(std::chrono::milliseconds delay)> ask_keys_seen;
        // Calls tick() after `delay`, in place of any such call still to come; never within this call.
        std::function<void(std::chrono::milliseconds delay)> wake_in;
        // Turns the view's input method off while a page is replaced, and on before what waited goes on.
        std::function<void(bool on)> input_method;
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

    // A page is being replaced (a lock): input waits for the document loaded after this to take it.
    // It also waits from the start, before any document. What waited for the page being replaced goes.
    void hold();
    // The view in service starts a load. Unless input waits already, it waits from now, as at hold();
    // should the load stop before it commits, the document that stays takes it again.
    void load_started();
    // The view's new document exists; it has seen no key press yet.
    void document_committed();
    // The load started last ended without a new document: stopped, or failed before it committed.
    // The document in service is the page again, if it was before the load.
    void load_ended_uncommitted();
    // The document shows what takes input, its focus where typing goes: what waited goes on.
    void takes_input();
    // The document's answer to ask_keys_seen; negative when it keeps no count.
    void keys_seen(double count);
    // The call wake_in asked for.
    void tick();

    bool holding() const { return holding_; }
    bool input_method_on() const { return input_method_on_; }
    std::size_t held() const { return held_.size(); }
    // The memory in which the order remembers the key events it gave, for tests to look into.
    std::span<const std::byte> given_memory() const { return std::as_bytes(std::span(given_)); }

    // Three times the longest a healthy page was seen to take on two cores, each with three busy
    // loops beside it: 4 s from a lock to the fresh page's commit, and 9.4 s from a start's commit
    // to taking input (a lock's page took up to 3 s).
    static constexpr std::int64_t kLongestHoldUs = 30 * G_USEC_PER_SEC;
    // A key held down repeats for as long as it is held; pointer and touch movement counts once
    // between other events.
    static constexpr std::size_t kMostHeld = 4096;
    // A page that never counts every key (one given to a document as it went away) holds a click
    // no longer than this.
    static constexpr std::int64_t kLongestClickWaitUs = 5 * G_USEC_PER_SEC;
    static constexpr std::chrono::milliseconds kAskAgain{10};
    // Key events the page has not handed back yet cannot outnumber what a user types while it is busy.
    static constexpr std::size_t kGivenKept = 256;

private:
    using DigestKey = std::array<unsigned char, crypto_shorthash_KEYBYTES>;
    // A key event given to the page, by what its copy coming back will match: its digest under the
    // order's key, or under the key before it when it was given before the hold.
    struct GivenKey {
        std::uint64_t digest;
        guint32 time;
        std::uint16_t type;
        bool before_hold;
    };

    static std::uint64_t digest_of(const GdkEventKey& key, const DigestKey& digest_key);
    std::size_t find_given(const GdkEventKey& key) const;  // given_count_ when not there
    void remove_given(std::size_t index);
    void forget_given_before_hold();
    void note_given(const GdkEvent* event);

    bool caught_up() const { return seen_ >= handed_; }
    bool hold_expired() const;
    void end_hold();
    void stop_holding();
    void set_input_method(bool on);
    void keep(const GdkEvent* event);
    void give(const GdkEvent* event);
    void give_all_held();
    void go_on();
    void ask(std::chrono::milliseconds delay);
    void wake();

    Page page_;
    std::function<std::int64_t()> now_us_;
    bool holding_ = true;
    bool input_method_on_ = false;
    bool committed_since_hold_ = false;
    bool committed_before_load_ = false;  // what committed_since_hold_ was when the last load started
    bool document_takes_input_ = false;  // the document in service said it takes input
    std::int64_t hold_clock_us_;         // when the hold began, or a document committed since
    std::deque<GdkEvent*> held_;
    // Key events given to the view that the page has not handed back, oldest first; those the page
    // took never come back, so the oldest give way past kGivenKept. Kept in place, so that nothing
    // of an entry stays behind in memory freed or moved.
    std::array<GivenKey, kGivenKept> given_{};
    std::size_t given_count_ = 0;
    DigestKey digest_key_{};
    DigestKey digest_key_before_hold_{};
    std::uint64_t document_ = 0;  // one per document committed
    std::uint64_t handed_ = 0;    // key presses given to this document
    std::uint64_t seen_ = 0;      // the most it has said it saw
    std::int64_t click_waiting_since_us_ = 0;
    bool giving_ = false;
    bool asking_ = false;
    std::uint64_t asked_in_document_ = 0;
};

}  // namespace framework
