#include "framework/input_order.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>


namespace framework {
namespace {

// Key events the page has not handed back yet cannot outnumber what a user types while it is busy.
constexpr std::size_t kGivenKept = 256;
// A page that never takes input holds no more than this: a key held down repeats for as long as it
// is held. Pointer movement counts once between other events.
constexpr std::size_t kMostHeld = 4096;

bool is_key(const GdkEvent* event) { return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE; }

bool is_press(const GdkEvent* event) {
    return event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
}

// Held keys may be a password's: nothing of them stays in freed memory.
void forget(GdkEvent* event) {
    if (is_key(event)) {
        GdkEventKey& key = event->key;
        if (key.string) sodium_memzero(key.string, std::strlen(key.string));
        key.keyval = 0;
        key.hardware_keycode = 0;
    }
    gdk_event_free(event);
}

}  // namespace

InputOrder::KeySeen::KeySeen(const GdkEventKey& key)
    : type(key.type), time(key.time), keycode(key.hardware_keycode), keyval(key.keyval), state(key.state) {}

InputOrder::InputOrder(Page page, std::function<std::int64_t()> now_us)
    : page_(std::move(page)), now_us_(std::move(now_us)) {}

InputOrder::~InputOrder() {
    for (GdkEvent* event : held_) forget(event);
}

bool InputOrder::let_on(const GdkEvent* event, bool at_view) {
    if (giving_) return true;
    if (is_key(event)) {
        if (auto back = std::find(given_.begin(), given_.end(), KeySeen(event->key)); back != given_.end()) {
            given_.erase(back);
            return true;
        }
    }
    if (holding_ || !held_.empty()) {
        keep(event);
        return false;
    }
    if (is_press(event) && !caught_up()) {
        keep(event);
        click_waiting_since_us_ = now_us_();
        ask(std::chrono::milliseconds(0));
        return false;
    }
    note_given(event);
    if (at_view) return true;
    give(event);
    return false;
}

bool InputOrder::handed_back(const GdkEventKey& key) const {
    return std::find(given_.begin(), given_.end(), KeySeen(key)) != given_.end();
}

void InputOrder::hold() {
    // What waited for the page being replaced was made for it; what waits for a page still to
    // come (a lock while the last one's page loads) is for the next.
    if (!holding_) {
        for (GdkEvent* event : held_) forget(event);
        held_.clear();
        click_waiting_since_us_ = 0;
    }
    holding_ = true;
    committed_since_hold_ = false;
}

void InputOrder::document_committed() {
    ++document_;
    handed_ = 0;
    seen_ = 0;
    committed_since_hold_ = true;
}

void InputOrder::takes_input() {
    // A document from before the hold (the one being replaced) is no longer the page.
    if (!committed_since_hold_) return;
    holding_ = false;
    go_on();
}

void InputOrder::keys_seen(double count) {
    asking_ = false;
    // An answer from the document before the last commit counts for nothing.
    if (asked_in_document_ == document_) {
        seen_ = count < 0 ? UINT64_MAX : std::max(seen_, static_cast<std::uint64_t>(count));
    }
    go_on();
}

void InputOrder::keep(const GdkEvent* event) {
    if (event->type == GDK_MOTION_NOTIFY && !held_.empty() && held_.back()->type == GDK_MOTION_NOTIFY) {
        forget(held_.back());
        held_.back() = gdk_event_copy(event);
        return;
    }
    if (held_.size() >= kMostHeld) return;
    held_.push_back(gdk_event_copy(event));
}

void InputOrder::note_given(const GdkEvent* event) {
    if (!is_key(event)) return;
    if (given_.size() == kGivenKept) given_.pop_front();
    given_.emplace_back(event->key);
    if (event->type == GDK_KEY_PRESS) ++handed_;
}

void InputOrder::give(const GdkEvent* event) {
    giving_ = true;
    page_.give(event);
    giving_ = false;
}

void InputOrder::go_on() {
    while (!holding_ && !held_.empty()) {
        GdkEvent* next = held_.front();
        if (is_press(next) && !caught_up()) {
            const bool first = click_waiting_since_us_ == 0;
            if (first) click_waiting_since_us_ = now_us_();
            if (now_us_() - click_waiting_since_us_ < kLongestClickWaitUs) {
                ask(first ? std::chrono::milliseconds(0) : kAskAgain);
                return;
            }
        }
        held_.pop_front();
        click_waiting_since_us_ = 0;
        note_given(next);
        give(next);
        forget(next);
    }
}

void InputOrder::ask(std::chrono::milliseconds delay) {
    if (asking_) return;
    asking_ = true;
    asked_in_document_ = document_;
    page_.ask_keys_seen(delay);
}

}  // namespace framework
