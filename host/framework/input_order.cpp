#include "framework/input_order.h"

#include <algorithm>
#include <cstring>

#include "framework/fatal.h"

namespace framework {
namespace {

bool is_key(const GdkEvent* event) { return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE; }

// What waits for the page to have seen every key typed before it: a click or a touch acts on what
// the page shows, which those keys may change.
bool is_press(const GdkEvent* event) {
    switch (event->type) {
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_TOUCH_BEGIN:
            return true;
        default:
            return false;
    }
}

// Movement that a later movement of the same pointer or touch makes needless while both wait.
bool replaced_by(const GdkEvent* earlier, const GdkEvent* later) {
    if (later->type == GDK_MOTION_NOTIFY) return earlier->type == GDK_MOTION_NOTIFY;
    if (later->type == GDK_TOUCH_UPDATE) {
        return earlier->type == GDK_TOUCH_UPDATE && earlier->touch.sequence == later->touch.sequence;
    }
    return false;
}

}  // namespace

void forget_event(GdkEvent* event) {
    if (is_key(event)) {
        GdkEventKey& key = event->key;
        if (key.string) sodium_memzero(key.string, std::strlen(key.string));
        key.keyval = 0;
        key.hardware_keycode = 0;
        key.state = 0;
        key.length = 0;
    }
    gdk_event_free(event);
}

InputOrder::InputOrder(Page page, std::function<std::int64_t()> now_us)
    : page_(std::move(page)), now_us_(std::move(now_us)), hold_clock_us_(now_us_()) {
    if (sodium_init() < 0) fatal("no random source for the input order");
    randombytes_buf(digest_key_.data(), digest_key_.size());
}

InputOrder::~InputOrder() {
    for (GdkEvent* event : held_) forget_event(event);
    sodium_memzero(given_.data(), sizeof given_);
    sodium_memzero(digest_key_.data(), digest_key_.size());
    sodium_memzero(digest_key_before_hold_.data(), digest_key_before_hold_.size());
}

std::uint64_t InputOrder::digest_of(const GdkEventKey& key, const DigestKey& digest_key) {
    // An input method marks a key it hands back in state bits GDK leaves free; the key is the same.
    const guint state = key.state & GDK_MODIFIER_MASK;
    unsigned char input[sizeof key.keyval + sizeof state + sizeof key.hardware_keycode];
    std::memcpy(input, &key.keyval, sizeof key.keyval);
    std::memcpy(input + sizeof key.keyval, &state, sizeof state);
    std::memcpy(input + sizeof key.keyval + sizeof state, &key.hardware_keycode, sizeof key.hardware_keycode);
    std::uint64_t digest = 0;
    static_assert(sizeof digest == crypto_shorthash_BYTES);
    crypto_shorthash(reinterpret_cast<unsigned char*>(&digest), input, sizeof input, digest_key.data());
    sodium_memzero(input, sizeof input);
    return digest;
}

std::size_t InputOrder::find_given(const GdkEventKey& key) const {
    std::uint64_t digest = 0;
    std::uint64_t digest_before_hold = 0;
    bool digested = false;
    bool digested_before_hold = false;
    std::size_t index = 0;
    for (; index < given_count_; ++index) {
        const GivenKey& given = given_[index];
        if (given.time != key.time || given.type != static_cast<std::uint16_t>(key.type)) continue;
        bool& done = given.before_hold ? digested_before_hold : digested;
        std::uint64_t& wanted = given.before_hold ? digest_before_hold : digest;
        if (!done) {
            wanted = digest_of(key, given.before_hold ? digest_key_before_hold_ : digest_key_);
            done = true;
        }
        if (given.digest == wanted) break;
    }
    sodium_memzero(&digest, sizeof digest);
    sodium_memzero(&digest_before_hold, sizeof digest_before_hold);
    return index;
}

void InputOrder::remove_given(std::size_t index) {
    std::copy(given_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
              given_.begin() + static_cast<std::ptrdiff_t>(given_count_), given_.begin() + static_cast<std::ptrdiff_t>(index));
    --given_count_;
    sodium_memzero(&given_[given_count_], sizeof(GivenKey));
}

void InputOrder::forget_given_before_hold() {
    std::size_t kept = 0;
    for (std::size_t index = 0; index < given_count_; ++index) {
        if (!given_[index].before_hold) given_[kept++] = given_[index];
    }
    sodium_memzero(given_.data() + kept, (given_count_ - kept) * sizeof(GivenKey));
    given_count_ = kept;
    sodium_memzero(digest_key_before_hold_.data(), digest_key_before_hold_.size());
}

void InputOrder::note_given(const GdkEvent* event) {
    if (!is_key(event)) return;
    if (given_count_ == kGivenKept) remove_given(0);
    given_[given_count_++] = {.digest = digest_of(event->key, digest_key_),
                              .time = event->key.time,
                              .type = static_cast<std::uint16_t>(event->type),
                              .before_hold = false};
    if (event->type == GDK_KEY_PRESS) ++handed_;
}

bool InputOrder::let_on(const GdkEvent* event, bool at_view) {
    if (giving_) return true;
    if (is_key(event)) {
        if (std::size_t back = find_given(event->key); back < given_count_) {
            remove_given(back);
            return true;
        }
    }
    if (hold_expired()) end_hold();
    // Past the most it holds, a page that takes no input takes what waits as it is: dropping some
    // could part a release from its press.
    if (held_.size() >= kMostHeld) give_all_held();
    if (holding_ || !held_.empty()) {
        keep(event);
        return false;
    }
    if (is_press(event) && !caught_up()) {
        keep(event);
        click_waiting_since_us_ = now_us_();
        ask(std::chrono::milliseconds(0));
        wake();
        return false;
    }
    note_given(event);
    if (at_view) return true;
    give(event);
    return false;
}

bool InputOrder::handed_back(const GdkEventKey& key) const { return find_given(key) < given_count_; }

void InputOrder::hold() {
    // What waited for the page being replaced was made for it; what waits for a page still to
    // come (a lock while the last one's page loads) is for the next.
    if (!holding_) {
        for (GdkEvent* event : held_) forget_event(event);
        held_.clear();
        click_waiting_since_us_ = 0;
    }
    holding_ = true;
    committed_since_hold_ = false;
    committed_before_load_ = false;
    hold_clock_us_ = now_us_();
    // Keys given since the last hold keep their key until this one ends; keys given before that
    // are older than any the ended page can still hand back. Nothing is given while input waits,
    // so a hold that follows one still on finds nothing new to keep.
    if (std::any_of(given_.begin(), given_.begin() + static_cast<std::ptrdiff_t>(given_count_),
                    [](const GivenKey& given) { return !given.before_hold; })) {
        forget_given_before_hold();
        for (std::size_t index = 0; index < given_count_; ++index) given_[index].before_hold = true;
        digest_key_before_hold_ = digest_key_;
        randombytes_buf(digest_key_.data(), digest_key_.size());
    }
    set_input_method(false);
    wake();
}

void InputOrder::load_started() {
    // Should the load stop before it commits, the document in service is the page again: the one
    // that took input, or, while input waits, one that committed since the hold.
    if (holding_) {
        committed_before_load_ = committed_since_hold_;
        committed_since_hold_ = false;
        return;
    }
    hold();
    committed_before_load_ = true;
}

void InputOrder::document_committed() {
    ++document_;
    handed_ = 0;
    seen_ = 0;
    document_takes_input_ = false;
    committed_since_hold_ = true;
    if (!holding_) return;
    hold_clock_us_ = now_us_();
    wake();
}

void InputOrder::load_ended_uncommitted() {
    // A lock's page never gives the input back to the page it ended, which committed before it.
    if (!holding_) return;
    committed_since_hold_ = committed_before_load_;
    if (committed_since_hold_ && document_takes_input_) end_hold();
}

void InputOrder::takes_input() {
    document_takes_input_ = true;
    // A document from before the hold (the one being replaced) is no longer the page.
    if (!committed_since_hold_) return;
    stop_holding();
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

void InputOrder::tick() {
    if (hold_expired()) end_hold();
    else if (!holding_) go_on();
    wake();
}

bool InputOrder::hold_expired() const { return holding_ && now_us_() - hold_clock_us_ >= kLongestHoldUs; }

void InputOrder::end_hold() {
    stop_holding();
    go_on();
}

// Every way a hold ends comes here, before what waited goes on.
void InputOrder::stop_holding() {
    if (!holding_) return;
    holding_ = false;
    forget_given_before_hold();
    set_input_method(true);
}

void InputOrder::set_input_method(bool on) {
    if (input_method_on_ == on) return;
    input_method_on_ = on;
    if (page_.input_method) page_.input_method(on);
}

void InputOrder::wake() {
    // Either bound ends a wait, whether or not the page ever answers.
    std::int64_t until_us = 0;
    if (holding_) until_us = hold_clock_us_ + kLongestHoldUs;
    else if (click_waiting_since_us_ != 0) until_us = click_waiting_since_us_ + kLongestClickWaitUs;
    if (held_.empty() || until_us == 0) return;
    const std::int64_t left_us = std::max<std::int64_t>(until_us - now_us_(), 0);
    page_.wake_in(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(left_us)));
}

void InputOrder::keep(const GdkEvent* event) {
    if (!held_.empty() && replaced_by(held_.back(), event)) {
        forget_event(held_.back());
        held_.back() = gdk_event_copy(event);
        return;
    }
    held_.push_back(gdk_event_copy(event));
    if (held_.size() == 1) wake();
}

void InputOrder::give(const GdkEvent* event) {
    giving_ = true;
    page_.give(event);
    giving_ = false;
}

void InputOrder::give_all_held() {
    stop_holding();
    click_waiting_since_us_ = 0;
    while (!held_.empty()) {
        GdkEvent* next = held_.front();
        held_.pop_front();
        note_given(next);
        give(next);
        forget_event(next);
    }
}

void InputOrder::go_on() {
    while (!holding_ && !held_.empty()) {
        GdkEvent* next = held_.front();
        if (is_press(next) && !caught_up()) {
            const bool first = click_waiting_since_us_ == 0;
            if (first) {
                click_waiting_since_us_ = now_us_();
                wake();
            }
            if (now_us_() - click_waiting_since_us_ < kLongestClickWaitUs) {
                ask(first ? std::chrono::milliseconds(0) : kAskAgain);
                return;
            }
        }
        held_.pop_front();
        click_waiting_since_us_ = 0;
        note_given(next);
        give(next);
        forget_event(next);
    }
}

void InputOrder::ask(std::chrono::milliseconds delay) {
    if (asking_) return;
    asking_ = true;
    asked_in_document_ = document_;
    page_.ask_keys_seen(delay);
}

}  // namespace framework
