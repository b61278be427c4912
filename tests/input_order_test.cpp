#include "framework/input_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using framework::InputOrder;
using namespace std::chrono_literals;

// Events are copied through GDK, which wants its display.
class WithGtk : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};
const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new WithGtk);

guint32 g_time = 1000;

GdkEvent* key_event(GdkEventType type, guint keyval) {
    GdkEvent* event = gdk_event_new(type);
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keyval & 0xff);
    event->key.time = ++g_time;
    return event;
}

GdkEvent* pointer_event(GdkEventType type, double x = 10) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
        event->motion.x = x;
        event->motion.time = ++g_time;
    } else {
        event->button.button = 1;
        event->button.x = x;
        event->button.time = ++g_time;
    }
    return event;
}

std::string name_of(const GdkEvent* event) {
    switch (event->type) {
        case GDK_KEY_PRESS:
            return std::string(1, static_cast<char>(event->key.keyval));
        case GDK_KEY_RELEASE:
            return std::string(1, static_cast<char>(event->key.keyval)) + "^";
        case GDK_BUTTON_PRESS:
            return "click@" + std::to_string(static_cast<int>(event->button.x));
        case GDK_BUTTON_RELEASE:
            return "click^";
        case GDK_MOTION_NOTIFY:
            return "move@" + std::to_string(static_cast<int>(event->motion.x));
        default:
            return "?";
    }
}

// The order between a user and a page that answers when the test says: what reached the view, in
// order, and the questions the page was asked.
struct Desk {
    std::vector<std::string> view;
    std::vector<std::chrono::milliseconds> asked;
    std::int64_t now_us = 1'000'000;
    InputOrder order{{.give = [this](const GdkEvent* event) { view.push_back(name_of(event)); },
                      .ask_keys_seen = [this](std::chrono::milliseconds delay) { asked.push_back(delay); }},
                     [this] { return now_us; }};

    // An event that reaches the view in service, or the cover over it; what goes on reaches the view.
    void arrive(GdkEvent* event, bool at_view = true) {
        if (order.let_on(event, at_view)) view.push_back(name_of(event));
        gdk_event_free(event);
    }
    void type(const std::string& text, bool at_view = true) {
        for (char c : text) {
            arrive(key_event(GDK_KEY_PRESS, static_cast<guint>(c)), at_view);
            arrive(key_event(GDK_KEY_RELEASE, static_cast<guint>(c)), at_view);
        }
    }
    void click(double x, bool at_view = true) {
        arrive(pointer_event(GDK_BUTTON_PRESS, x), at_view);
        arrive(pointer_event(GDK_BUTTON_RELEASE, x), at_view);
    }
    // A document that exists and shows its field.
    void page_ready() {
        order.document_committed();
        order.takes_input();
    }
};

using Seen = std::vector<std::string>;

TEST(InputOrder, InputWaitsFromTheStartUntilADocumentTakesItThenGoesOnInItsOrder) {
    Desk desk;
    desk.type("pw");
    desk.click(40, false);  // on the cover
    desk.type("x");
    desk.arrive(key_event(GDK_KEY_PRESS, '\r'));
    // A document from before the page's commit does not count.
    desk.order.takes_input();
    EXPECT_EQ(desk.view, Seen{});
    EXPECT_TRUE(desk.order.holding());

    desk.page_ready();
    // The keys go on; the click waits until the page has seen both presses before it.
    EXPECT_EQ(desk.view, (Seen{"p", "p^", "w", "w^"}));
    ASSERT_EQ(desk.asked, std::vector{0ms});
    desk.order.keys_seen(1);
    EXPECT_EQ(desk.view.size(), 4u);
    ASSERT_EQ(desk.asked, (std::vector{0ms, InputOrder::kAskAgain}));
    desk.order.keys_seen(2);
    EXPECT_EQ(desk.view, (Seen{"p", "p^", "w", "w^", "click@40", "click^", "x", "x^", "\r"}));
    EXPECT_EQ(desk.order.held(), 0u);

    // From now on input goes straight on.
    desk.type("y");
    EXPECT_EQ(desk.view.back(), "y^");
}

TEST(InputOrder, AClickWaitsForEveryKeyBeforeItAndWhatFollowsWaitsBehindIt) {
    Desk desk;
    desk.page_ready();
    desk.type("abc");
    desk.click(5);
    desk.type("d");
    desk.arrive(pointer_event(GDK_MOTION_NOTIFY, 6));
    EXPECT_EQ(desk.view, (Seen{"a", "a^", "b", "b^", "c", "c^"}));
    desk.order.keys_seen(3);
    EXPECT_EQ(desk.view, (Seen{"a", "a^", "b", "b^", "c", "c^", "click@5", "click^", "d", "d^", "move@6"}));
    // The key after the click is not yet seen: the next click waits for it.
    desk.click(7);
    EXPECT_EQ(desk.view.back(), "move@6");
    desk.order.keys_seen(4);
    EXPECT_EQ(desk.view.back(), "click^");
}

TEST(InputOrder, AKeyHandedBackGoesOnAtOnceAndCountsOnce) {
    Desk desk;
    desk.page_ready();
    GdkEvent* alt = key_event(GDK_KEY_PRESS, 'A');
    GdkEvent* back = gdk_event_copy(alt);
    desk.arrive(alt);
    desk.type("b");
    desk.click(1);
    // WebKit hands the unused press back while the click waits: it goes on, not behind the click.
    EXPECT_TRUE(desk.order.handed_back(back->key));
    EXPECT_TRUE(desk.order.let_on(back, true));
    EXPECT_FALSE(desk.order.handed_back(back->key)) << "a press comes back once";
    gdk_event_free(back);
    // Two presses given, each counted once by the page.
    desk.order.keys_seen(2);
    EXPECT_EQ(desk.view, (Seen{"A", "b", "b^", "click@1", "click^"}));
}

TEST(InputOrder, ALockDropsWhatWaitedForTheEndedPageAndKeepsWhatComesAfter) {
    Desk desk;
    desk.page_ready();
    desk.type("o");
    desk.click(3);  // waits for the old page to see "o"
    desk.order.hold();
    desk.type("new", false);  // into the view the lock ended
    desk.click(9, false);
    // A second lock while no page took input keeps what came between.
    desk.order.hold();
    desk.type("!");
    desk.order.keys_seen(1);  // the ended page's late answer
    EXPECT_EQ(desk.view, (Seen{"o", "o^"}));

    desk.page_ready();
    EXPECT_EQ(desk.view, (Seen{"o", "o^", "n", "n^", "e", "e^", "w", "w^"}));
    desk.order.keys_seen(3);
    EXPECT_EQ(desk.view, (Seen{"o", "o^", "n", "n^", "e", "e^", "w", "w^", "click@9", "click^", "!", "!^"}));
}

TEST(InputOrder, AnAnswerAskedOfTheDocumentBeforeACommitCountsForNothing) {
    Desk desk;
    desk.page_ready();
    desk.type("ab");
    desk.click(2);
    ASSERT_EQ(desk.asked.size(), 1u);
    desk.order.hold();  // a reload the page asked for
    desk.order.document_committed();
    desk.order.keys_seen(2);  // the old document's answer
    desk.order.takes_input();
    EXPECT_EQ(desk.view, (Seen{"a", "a^", "b", "b^"})) << "the click was the old document's";
    desk.type("c");
    desk.click(4);
    EXPECT_EQ(desk.view.back(), "c^");
    desk.order.keys_seen(1);
    EXPECT_EQ(desk.view.back(), "click^");
}

TEST(InputOrder, AClickStopsWaitingForAPageThatKeepsNoCountOrNeverCatchesUp) {
    struct Case {
        const char* what;
        std::vector<double> answers;
        std::int64_t step_us;
        bool clicked;
    };
    const Case cases[] = {
        {"no count", {-1}, 0, true},
        {"a count that stays short, for less than the longest wait", {0, 0, 0}, 1'000'000, false},
        {"a count that stays short, past the longest wait", {0, 0, 0, 0, 0, 0}, 1'000'000, true},
    };
    for (const auto& c : cases) {
        Desk desk;
        desk.page_ready();
        desk.type("k");
        desk.click(8);
        for (double answer : c.answers) {
            desk.now_us += c.step_us;
            desk.order.keys_seen(answer);
        }
        EXPECT_EQ(desk.view.back() == "click^", c.clicked) << c.what;
    }
}

TEST(InputOrder, PointerMovesWhileHeldCountAsOneBetweenOtherEvents) {
    Desk desk;
    for (double x : {1, 2, 3}) desk.arrive(pointer_event(GDK_MOTION_NOTIFY, x), false);
    desk.click(3, false);
    for (double x : {4, 5}) desk.arrive(pointer_event(GDK_MOTION_NOTIFY, x), false);
    EXPECT_EQ(desk.order.held(), 4u);
    desk.page_ready();
    EXPECT_EQ(desk.view, (Seen{"move@3", "click@3", "click^", "move@5"}));
}

TEST(InputOrder, InputOnTheCoverGoesToTheViewOnceThePageTakesInput) {
    Desk desk;
    desk.page_ready();
    desk.click(12, false);
    desk.type("z", false);
    EXPECT_EQ(desk.view, (Seen{"click@12", "click^", "z", "z^"}));
}

// The web engine as the order meets it: key events and pointer events wait in queues of their own,
// and the page takes the first of either whenever it is free. Some keys the page leaves alone, and
// the engine hands them back. A lock ends the page's process, and with it its queues; the next page
// commits and takes input later. The user types and clicks at any moment, into the view or onto the
// cover, whatever the page is doing.
class Model {
public:
    explicit Model(unsigned seed) : random_(seed) {}

    void run(int steps) {
        for (int step = 0; step < steps; ++step) act(pick(13));
        // The user stops; the last page, if it is still to come, comes; everything settles.
        if (!committed_) commit();
        if (!took_input_) take_input();
        for (int round = 0; round < 100'000 && busy(); ++round) act(5 + pick(5));
        ASSERT_FALSE(busy()) << "input still on its way";
        check_all_taken();
    }

private:
    struct Made {
        int index;
        int era;  // the locks before it that found a page taking input
        bool key;
        std::optional<int> taken_by;  // the document whose page took it
    };
    struct Queued {
        int index;
        GdkEvent* event;
    };

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    void act(int what) {
        switch (what) {
            case 0:
            case 1:
            case 2:
                return type();
            case 3:
                return click();
            case 4:
                return lock();
            case 5:
            case 6:
                return take(keys_);
            case 7:
                return take(pointer_);
            case 8:
                return answer();
            case 9:
                return timer();
            case 10:
                if (!committed_) commit();
                return;
            case 11:
                if (committed_ && !took_input_) take_input();
                return;
            default:
                desk_time_ += pick(2000);
                return;
        }
    }

    bool busy() const { return !keys_.empty() || !pointer_.empty() || asked_ || timer_ || order_.held() > 0; }

    // Where input lands while the page is being replaced: the ended view, or the cover.
    bool at_view() { return took_input_ ? pick(4) != 0 : pick(2) == 0; }

    void arrive(GdkEvent* event, bool at_view) {
        if (event->type == GDK_KEY_PRESS || event->type == GDK_BUTTON_PRESS) {
            made_.push_back({static_cast<int>(made_.size()), era_, event->type == GDK_KEY_PRESS, std::nullopt});
        }
        // Every event has a time of its own, which copies keep: it names the act it belongs to.
        act_at_[gdk_event_get_time(event)] = static_cast<int>(made_.size()) - 1;
        if (order_.let_on(event, at_view)) to_engine(event);
        gdk_event_free(event);
    }

    void type() {
        const guint keyval = static_cast<guint>('a' + pick(26));
        const bool where = at_view();
        arrive(key_event(GDK_KEY_PRESS, keyval), where);
        arrive(key_event(GDK_KEY_RELEASE, keyval), where);
    }

    void click() {
        const bool where = at_view();
        arrive(pointer_event(GDK_BUTTON_PRESS, pick(100)), where);
        arrive(pointer_event(GDK_BUTTON_RELEASE, 0), where);
    }

    void to_engine(const GdkEvent* event) {
        const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
        (key ? keys_ : pointer_).push_back({act_at_.at(gdk_event_get_time(event)), gdk_event_copy(event)});
    }

    void take(std::deque<Queued>& queue) {
        if (queue.empty()) return;
        Queued next = queue.front();
        queue.pop_front();
        const GdkEventType type = next.event->type;
        if (type == GDK_KEY_PRESS || type == GDK_BUTTON_PRESS) {
            Made& made = made_[static_cast<std::size_t>(next.index)];
            made.taken_by = document_;
            if (type == GDK_KEY_PRESS) {
                ++keys_seen_;
            } else {
                // A click reaches the page after every key the user pressed before it in its era.
                for (const Made& earlier : made_) {
                    if (earlier.index >= made.index) break;
                    if (earlier.key && earlier.era == made.era) {
                        EXPECT_EQ(earlier.taken_by, std::optional(document_))
                            << "the click " << made.index << " came before the key " << earlier.index;
                    }
                }
            }
            // One key in five the page leaves alone: back it comes, and must go on at once.
            if (type == GDK_KEY_PRESS && pick(5) == 0) {
                EXPECT_TRUE(order_.let_on(next.event, true)) << "a key handed back was held";
            }
        }
        gdk_event_free(next.event);
    }

    void answer() {
        if (!asked_) return;
        asked_ = false;
        order_.keys_seen(static_cast<double>(keys_seen_));
    }

    void timer() {
        if (!timer_) return;
        timer_ = false;
        asked_ = true;
    }

    void lock() {
        if (took_input_) ++era_;
        order_.hold();
        // The ended page's process goes, and what it had not taken with it.
        for (auto* queue : {&keys_, &pointer_}) {
            for (Queued& queued : *queue) gdk_event_free(queued.event);
            queue->clear();
        }
        committed_ = false;
        took_input_ = false;
    }

    void commit() {
        ++document_;
        keys_seen_ = 0;
        committed_ = true;
        order_.document_committed();
    }

    void take_input() {
        took_input_ = true;
        document_era_ = era_;
        order_.takes_input();
    }

    // Every act of the last era reached the last page, each once, in the order made.
    void check_all_taken() {
        for (const Made& made : made_) {
            if (made.era != era_) continue;
            EXPECT_EQ(made.taken_by, std::optional(document_)) << "act " << made.index << " of the last page was lost";
        }
        EXPECT_EQ(document_era_, era_);
    }

    std::mt19937 random_;
    std::vector<Made> made_;
    std::map<guint32, int> act_at_;
    int era_ = 0;
    int document_era_ = 0;
    int document_ = 0;
    std::uint64_t keys_seen_ = 0;
    bool committed_ = false;
    bool took_input_ = false;
    bool asked_ = false;
    bool timer_ = false;
    std::int64_t desk_time_ = 1'000'000;
    std::deque<Queued> keys_;
    std::deque<Queued> pointer_;
    InputOrder order_{{.give = [this](const GdkEvent* event) { to_engine(event); },
                       .ask_keys_seen =
                           [this](std::chrono::milliseconds delay) {
                               if (delay.count() > 0) timer_ = true;
                               else asked_ = true;
                           }},
                      [this] { return desk_time_; }};
};

TEST(InputOrder, HoldsUnderAnyOrderAndTimingOfTypingClickingLockingAndThePage) {
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Model model(seed);
        model.run(400);
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
