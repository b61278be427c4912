#include "framework/input_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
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

// A touch of finger `finger` (its sequence) at x.
GdkEvent* touch_event(GdkEventType type, int finger, double x = 10) {
    GdkEvent* event = gdk_event_new(type);
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(static_cast<std::uintptr_t>(finger));
    event->touch.x = x;
    event->touch.time = ++g_time;
    return event;
}

std::string name_of(const GdkEvent* event) {
    const auto finger = [](const GdkEvent* touch) {
        return std::to_string(reinterpret_cast<std::uintptr_t>(touch->touch.sequence)) + "@" +
               std::to_string(static_cast<int>(touch->touch.x));
    };
    switch (event->type) {
        case GDK_TOUCH_BEGIN:
            return "touch" + finger(event);
        case GDK_TOUCH_UPDATE:
            return "slide" + finger(event);
        case GDK_TOUCH_END:
            return "lift" + finger(event);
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
    std::optional<std::chrono::milliseconds> wake;  // the tick asked for, still to come
    // Each time the view's input method went on or off, and how much had reached the view then.
    std::vector<std::pair<bool, std::size_t>> method;
    std::int64_t now_us = 1'000'000;
    InputOrder order{{.give = [this](const GdkEvent* event) { view.push_back(name_of(event)); },
                      .ask_keys_seen = [this](std::chrono::milliseconds delay) { asked.push_back(delay); },
                      .wake_in = [this](std::chrono::milliseconds delay) { wake = now_ms() + delay; },
                      .input_method = [this](bool on) { method.emplace_back(on, view.size()); }},
                     [this] { return now_us; }};

    std::chrono::milliseconds now_ms() const { return std::chrono::milliseconds(now_us / 1000); }
    // Time passes; the tick the order asked for comes when it is due.
    void pass(std::chrono::milliseconds time) {
        now_us += std::chrono::microseconds(time).count();
        if (wake && *wake <= now_ms()) {
            wake.reset();
            order.tick();
        }
    }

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

// The order keeps what recognises a key WebKit hands back, and nothing that tells which key it was:
// after a lock and a fresh page, nothing of the keys typed before is recognised or left in memory.
TEST(InputOrder, KeysGivenToAPageLeaveNothingBehindThemOnceAFreshPageTakesInput) {
    Desk desk;
    desk.page_ready();
    std::vector<GdkEvent*> typed;
    const auto type_kept = [&](const std::string& text) {
        for (char c : text) {
            for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
                GdkEvent* event = key_event(type, static_cast<guint>(c));
                typed.push_back(gdk_event_copy(event));
                desk.arrive(event);
            }
        }
    };
    type_kept("correct horse");
    const std::size_t secret = typed.size();
    type_kept(std::string(50, 'x'));
    for (std::size_t i = 0; i < secret; ++i) {
        EXPECT_TRUE(desk.order.handed_back(typed[i]->key)) << "a key the page left alone is recognised, " << i;
    }
    // A key the page leaves alone, handed back: it goes on and is recognised once.
    GdkEvent* left_alone = gdk_event_copy(typed[secret + 4]);
    EXPECT_TRUE(desk.order.let_on(left_alone, true));
    EXPECT_FALSE(desk.order.handed_back(left_alone->key));
    // A key WebKit hands back while the lock's page loads is still its own, and goes on at once.
    desk.order.hold();
    GdkEvent* late = gdk_event_copy(typed[secret + 6]);
    EXPECT_TRUE(desk.order.let_on(late, false)) << "a late key handed back by the ended page was held";
    desk.page_ready();

    for (GdkEvent* event : typed) {
        EXPECT_FALSE(desk.order.handed_back(event->key)) << name_of(event) << " still recognised";
        gdk_event_free(event);
    }
    gdk_event_free(left_alone);
    gdk_event_free(late);
    const auto memory = desk.order.given_memory();
    EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](std::byte b) { return b == std::byte{0}; }))
        << "what the order kept of the keys given is not wiped";

    // The fresh page's own keys are recognised again.
    GdkEvent* fresh = key_event(GDK_KEY_PRESS, 'n');
    GdkEvent* back = gdk_event_copy(fresh);
    desk.arrive(fresh);
    EXPECT_TRUE(desk.order.handed_back(back->key));
    gdk_event_free(back);
}

// Only the very event the view was given counts as handed back, also when another key shares its
// time: XTEST gives keys typed at once the same time, and some events carry none.
TEST(InputOrder, AKeyPressedAfterAHoldAtTheTimeOfAKeyGivenBeforeIsHeld) {
    for (guint32 time : {guint32{1611392}, guint32{0}}) {
        SCOPED_TRACE(time);
        Desk desk;
        desk.page_ready();
        GdkEvent* given = key_event(GDK_KEY_PRESS, 'a');
        given->key.time = time;
        GdkEvent* back = gdk_event_copy(given);
        desk.arrive(given);
        desk.order.hold();
        GdkEvent* other = key_event(GDK_KEY_PRESS, 'q');
        other->key.time = time;
        EXPECT_FALSE(desk.order.handed_back(other->key));
        desk.arrive(other);
        EXPECT_EQ(desk.order.held(), 1u) << "a key typed after the hold was let on to the ended page";
        // The key the ended page leaves alone is still its own, and goes on at once.
        EXPECT_TRUE(desk.order.let_on(back, false));
        gdk_event_free(back);
        desk.page_ready();
        EXPECT_EQ(desk.view, (Seen{"a", "q"}));
    }
}

// A key the input method takes and hands back carries the method's own mark in its state: it is the
// key given, goes on at once and counts once; a key with another modifier is another key.
TEST(InputOrder, AKeyTheInputMethodHandsBackIsTheKeyGiven) {
    constexpr guint kMethodsMark = 1u << 25;  // a bit GDK leaves free, as input methods use it
    Desk desk;
    desk.order.hold();
    std::vector<GdkEvent*> presses;
    for (char key : std::string("pw")) {
        GdkEvent* press = key_event(GDK_KEY_PRESS, static_cast<guint>(key));
        presses.push_back(gdk_event_copy(press));
        desk.arrive(press);
        desk.arrive(key_event(GDK_KEY_RELEASE, static_cast<guint>(key)));
    }
    desk.page_ready();
    ASSERT_EQ(desk.view, (Seen{"p", "p^", "w", "w^"}));
    desk.click(3);
    for (GdkEvent* back : presses) {
        back->key.state |= kMethodsMark;
        EXPECT_TRUE(desk.order.let_on(back, true)) << name_of(back);
        gdk_event_free(back);
    }
    // The page saw each press once; the click waits for no more than that.
    desk.order.keys_seen(2);
    EXPECT_EQ(desk.view.back(), "click^");
    GdkEvent* shifted = key_event(GDK_KEY_PRESS, 'x');
    GdkEvent* other = gdk_event_copy(shifted);
    other->key.state |= GDK_SHIFT_MASK;
    desk.arrive(shifted);
    EXPECT_FALSE(desk.order.handed_back(other->key));
    gdk_event_free(other);
}

// The view's input method is off from a hold until the hold ends, whichever way it ends, and on
// again before what waited goes on; what the order kept of keys given before the hold goes with it.
TEST(InputOrder, TheInputMethodIsOffWhileAPageIsReplacedAndKeysFromBeforeGoWhenTheHoldEnds) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::function<void(Desk&)> begin;
        std::function<void(Desk&)> end;
    };
    const Case cases[] = {
        {"a fresh page takes input", [](Desk& d) { d.order.hold(); }, [](Desk& d) { d.page_ready(); }},
        {"the bound", [](Desk& d) { d.order.hold(); },
         [](Desk& d) { d.pass(milliseconds(InputOrder::kLongestHoldUs / 1000)); }},
        {"a reload stopped before it commits", [](Desk& d) { d.order.load_started(); },
         [](Desk& d) { d.order.load_ended_uncommitted(); }},
        {"the most it holds", [](Desk& d) { d.order.hold(); },
         [](Desk& d) {
             while (d.order.holding()) d.arrive(key_event(GDK_KEY_PRESS, 'r'));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Desk desk;
        EXPECT_FALSE(desk.order.input_method_on()) << "no input method before the first page";
        desk.page_ready();
        ASSERT_EQ(desk.method, (std::vector<std::pair<bool, std::size_t>>{{true, 0}}));
        GdkEvent* given = key_event(GDK_KEY_PRESS, 'g');
        GdkEvent* back = gdk_event_copy(given);
        desk.arrive(given);
        c.begin(desk);
        EXPECT_EQ(desk.method.back(), std::pair(false, std::size_t{1}));
        desk.type("h");
        EXPECT_TRUE(desk.order.handed_back(back->key)) << "the ended page may still hand back its key";
        c.end(desk);
        EXPECT_FALSE(desk.order.holding());
        ASSERT_EQ(desk.method.size(), 3u);
        EXPECT_EQ(desk.method.back(), std::pair(true, std::size_t{1})) << "on before the held keys go on";
        EXPECT_EQ(desk.view[1], "h");
        EXPECT_FALSE(desk.order.handed_back(back->key)) << "a key from before the hold still kept";
        gdk_event_free(back);
    }
}

// However a page fails to say it takes input, the input waits no longer than the order's bound,
// counted from the hold or the last commit, and then goes to the document in service, in order.
TEST(InputOrder, InputHeldForAPageThatNeverTakesItGoesOnPastTheBound) {
    using std::chrono::milliseconds;
    const milliseconds bound(InputOrder::kLongestHoldUs / 1000);
    struct Case {
        const char* what;
        std::function<void(Desk&)> before;  // from a page that took input, up to the typing
        std::function<void(Desk&)> after;   // after the typing
        milliseconds held_for;              // how long after the typing the keys go on
        bool page_first = true;             // a page took input before
    };
    const Case cases[] = {
        {"a lock whose page never commits", [](Desk& d) { d.order.hold(); }, [](Desk&) {}, bound},
        {"a lock whose page commits and never says so", [](Desk& d) { d.order.hold(); },
         [bound](Desk& d) {
             d.pass(bound - milliseconds(2000));
             d.order.document_committed();
         },
         2 * bound - milliseconds(2000)},
        {"a load that never commits", [](Desk& d) { d.order.load_started(); }, [](Desk&) {}, bound},
        {"the start, with no document ever", [](Desk&) {}, [](Desk&) {}, bound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto desk = std::make_unique<Desk>();
        if (c.page_first) desk->page_ready();
        c.before(*desk);
        desk->type("abc");
        desk->click(4);
        c.after(*desk);
        ASSERT_TRUE(desk->order.holding());
        desk->pass(c.held_for - (desk->now_ms() - milliseconds(1000)) - milliseconds(1));
        EXPECT_EQ(desk->view, Seen{}) << "gone on before the bound";
        desk->pass(milliseconds(1));
        EXPECT_FALSE(desk->order.holding());
        EXPECT_EQ(desk->view, (Seen{"a", "a^", "b", "b^", "c", "c^"}));
        // The click goes on when the document has seen the keys before it, or it never answers.
        desk->pass(milliseconds(InputOrder::kLongestClickWaitUs / 1000));
        EXPECT_EQ(desk->view, (Seen{"a", "a^", "b", "b^", "c", "c^", "click@4", "click^"}));
        EXPECT_EQ(desk->order.held(), 0u);
    }
}

TEST(InputOrder, AKeyTypedAfterTheBoundGoesOnAtOnceEvenWithNothingHeld) {
    Desk desk;
    desk.page_ready();
    desk.order.hold();
    desk.pass(std::chrono::milliseconds(InputOrder::kLongestHoldUs / 1000));
    EXPECT_FALSE(desk.wake) << "nothing held, nothing to wake for";
    desk.type("q");
    EXPECT_EQ(desk.view, (Seen{"q", "q^"}));
}

TEST(InputOrder, ALoadStoppedBeforeItCommitsGivesTheInputBackToTheDocumentThatStays) {
    struct Case {
        const char* what;
        std::function<void(Desk&)> begin;  // from a page that took input
        bool given;                         // once the load stopped
        bool given_once_it_says;            // once the document in service then says it takes input
    };
    const Case cases[] = {
        {"a reload of a page that took input", [](Desk& d) { d.order.load_started(); }, true, true},
        {"a lock: its page never gives input back to the page it ended",
         [](Desk& d) {
             d.order.hold();
             d.order.load_started();
         },
         false, false},
        {"a reload of a document that never took input",
         [](Desk& d) {
             d.order.load_started();
             d.order.document_committed();
             d.order.load_started();
         },
         false, true},
        {"a reload of the lock's page before it took input",
         [](Desk& d) {
             d.order.hold();
             d.order.document_committed();
             d.order.load_started();
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Desk desk;
        desk.page_ready();
        c.begin(desk);
        desk.type("abc");
        desk.order.load_ended_uncommitted();
        EXPECT_EQ(desk.view.size(), c.given ? 6u : 0u);
        EXPECT_EQ(desk.order.holding(), !c.given);
        desk.type("d");
        EXPECT_EQ(desk.view.size(), c.given ? 8u : 0u);
        desk.order.takes_input();
        EXPECT_EQ(desk.view.size(), c.given_once_it_says ? 8u : 0u);
    }
}

// A key held down repeats until the page's bound on held events; a click made then reaches the
// page whole.
TEST(InputOrder, PastTheMostItHoldsTheOrderKeepsAPressWithItsRelease) {
    Desk desk;
    for (std::size_t i = 0; i + 1 < InputOrder::kMostHeld; ++i) desk.arrive(key_event(GDK_KEY_PRESS, 'r'));
    desk.click(6);
    desk.type("s");
    const auto count = [&](const std::string& name) { return std::count(desk.view.begin(), desk.view.end(), name); };
    EXPECT_EQ(count("click@6"), 1);
    EXPECT_EQ(count("click^"), 1);
    const auto press = std::find(desk.view.begin(), desk.view.end(), "click@6");
    EXPECT_LT(press, std::find(desk.view.begin(), desk.view.end(), "click^"));
    EXPECT_EQ(count("r"), static_cast<std::ptrdiff_t>(InputOrder::kMostHeld) - 1);
    desk.order.keys_seen(static_cast<double>(InputOrder::kMostHeld));
    EXPECT_EQ(desk.view.back(), "s^");
    EXPECT_EQ(desk.order.held(), 0u);
}

TEST(InputOrder, TouchesWaitLikeClicks) {
    Desk desk;
    // While no page takes input: a finger's slides count as its last, each finger on its own.
    desk.arrive(touch_event(GDK_TOUCH_BEGIN, 1, 5), false);
    for (double x : {6, 7}) desk.arrive(touch_event(GDK_TOUCH_UPDATE, 1, x), false);
    desk.arrive(touch_event(GDK_TOUCH_BEGIN, 2, 50));
    desk.arrive(touch_event(GDK_TOUCH_UPDATE, 2, 51));
    desk.arrive(touch_event(GDK_TOUCH_UPDATE, 1, 8));
    desk.arrive(touch_event(GDK_TOUCH_END, 1, 8));
    desk.arrive(touch_event(GDK_TOUCH_END, 2, 51));
    desk.page_ready();
    EXPECT_EQ(desk.view, (Seen{"touch1@5", "slide1@7", "touch2@50", "slide2@51", "slide1@8", "lift1@8", "lift2@51"}));

    // A tap on Unlock after the password waits until the page has seen the password's keys.
    desk.type("pw");
    desk.arrive(touch_event(GDK_TOUCH_BEGIN, 3, 20));
    desk.arrive(touch_event(GDK_TOUCH_END, 3, 20));
    EXPECT_EQ(desk.view.back(), "w^");
    desk.order.keys_seen(2);
    EXPECT_EQ(desk.view.back(), "lift3@20");
}

// The web engine as the order meets it: key events and pointer events wait in queues of their own,
// and the page takes the first of either whenever it is free. Some keys the page leaves alone, and
// the engine hands them back. A lock ends the page's process, and with it its queues; the next page
// commits and takes input later, or never. The user types and clicks at any moment, into the view or
// onto the cover, whatever the page is doing, and time runs on, at times past the order's bounds.
// While the view's input method is on, it marks every key it sees, as IBus does, before the view's
// handlers or the engine see it.
class Model {
public:
    explicit Model(unsigned seed) : random_(seed) {}

    static constexpr guint kMethodsMark = 1u << 25;

    void run(int steps) {
        for (int step = 0; step < steps; ++step) act(kWhileTheUserWorks);
        // The user stops; the last page, if it is still to come, comes; everything settles.
        if (!committed_) commit();
        if (!took_input_) take_input();
        for (int round = 0; round < 100'000 && busy(); ++round) act(kOnceTheUserStops);
        ASSERT_FALSE(busy()) << "input still on its way";
        check_last_page();
    }

private:
    enum class Move { type, click, lock, take_key, take_pointer, answer, timer, wake, commit, take_input, time };
    struct Weighted {
        Move move;
        int weight;  // against the others in its table
    };
    static constexpr Weighted kWhileTheUserWorks[] = {
        {Move::type, 3},   {Move::click, 1},  {Move::lock, 1},   {Move::take_key, 2},
        {Move::take_pointer, 1}, {Move::answer, 1}, {Move::timer, 1}, {Move::wake, 1},
        {Move::commit, 1}, {Move::take_input, 1}, {Move::time, 1},
    };
    // The engine and the page work through what is on its way.
    static constexpr Weighted kOnceTheUserStops[] = {
        {Move::take_key, 2}, {Move::take_pointer, 1}, {Move::answer, 1}, {Move::timer, 1}, {Move::wake, 1},
    };

    struct Made {
        int index;
        int era;  // the locks before it that found a page taking input
        bool key;
        std::int64_t made_at;
        std::optional<int> taken_by;  // the document whose page took it
        int taken = 0;                // how many times a page took it
        std::optional<std::int64_t> given_at;  // when it went on to the engine
        bool let_go = false;  // went on past the hold's bound, to whatever page was in service
    };
    struct Queued {
        int index;
        GdkEvent* event;
    };

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    template <std::size_t N>
    void act(const Weighted (&moves)[N]) {
        int total = 0;
        for (const Weighted& move : moves) total += move.weight;
        int chosen = pick(total);
        for (const Weighted& move : moves) {
            if (chosen < move.weight) return act(move.move);
            chosen -= move.weight;
        }
    }

    void act(Move move) {
        switch (move) {
            case Move::type:
                return type();
            case Move::click:
                return click();
            case Move::lock:
                return lock();
            case Move::take_key:
                return take(keys_);
            case Move::take_pointer:
                return take(pointer_);
            case Move::answer:
                return answer();
            case Move::timer:
                return timer();
            case Move::wake:
                if (std::exchange(wake_, false)) order_.tick();
                return;
            case Move::commit:
                if (!committed_) commit();
                return;
            case Move::take_input:
                if (committed_ && !took_input_) take_input();
                return;
            case Move::time:
                // Mostly the moments between acts; now and then long enough to reach past a bound.
                desk_time_ += pick(8) == 0 ? pick(static_cast<int>(2 * InputOrder::kLongestHoldUs)) : pick(2000);
                return;
        }
    }

    bool busy() const { return !keys_.empty() || !pointer_.empty() || asked_ || timer_ || order_.held() > 0; }

    // Where input lands while the page is being replaced: the ended view, or the cover.
    bool at_view() { return took_input_ ? pick(4) != 0 : pick(2) == 0; }

    void arrive(GdkEvent* event, bool at_view) {
        if (event->type == GDK_KEY_PRESS || event->type == GDK_BUTTON_PRESS) {
            made_.push_back({.index = static_cast<int>(made_.size()),
                             .era = era_,
                             .key = event->type == GDK_KEY_PRESS,
                             .made_at = desk_time_,
                             .taken_by = std::nullopt,
                             .given_at = std::nullopt});
        }
        // Every event has a time of its own, which copies keep: it names the act it belongs to.
        act_at_[gdk_event_get_time(event)] = static_cast<int>(made_.size()) - 1;
        mark_if_method_on(event);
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

    void mark_if_method_on(GdkEvent* event) const {
        if (method_on_ && (event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE)) event->key.state |= kMethodsMark;
    }

    // What the order gives passes the view's input method first, as what it lets on did already.
    void given(const GdkEvent* event) {
        EXPECT_TRUE(method_on_) << "input given to the view while its input method was off";
        GdkEvent* copy = gdk_event_copy(event);
        mark_if_method_on(copy);
        to_engine(copy);
        gdk_event_free(copy);
    }

    void to_engine(const GdkEvent* event) {
        const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
        const int index = act_at_.at(gdk_event_get_time(event));
        if (event->type == GDK_KEY_PRESS || event->type == GDK_BUTTON_PRESS) {
            Made& made = made_[static_cast<std::size_t>(index)];
            made.given_at = desk_time_;
            // Before a page took input since the last lock, only the hold's bound lets input on.
            if (!took_input_) {
                EXPECT_GE(desk_time_ - hold_clock_, InputOrder::kLongestHoldUs)
                    << "the act " << made.index << " went on before a page took input or the bound passed";
                made.let_go = true;
            }
        }
        (key ? keys_ : pointer_).push_back({index, gdk_event_copy(event)});
    }

    void take(std::deque<Queued>& queue) {
        if (queue.empty()) return;
        Queued next = queue.front();
        queue.pop_front();
        const GdkEventType type = next.event->type;
        if (type == GDK_KEY_PRESS || type == GDK_BUTTON_PRESS) {
            Made& made = made_[static_cast<std::size_t>(next.index)];
            made.taken_by = document_;
            EXPECT_EQ(++made.taken, 1) << "the act " << made.index << " reached a page again";
            // Keys reach a page in the order typed, clicks in the order made.
            int& last = type == GDK_KEY_PRESS ? last_key_taken_ : last_click_taken_;
            EXPECT_GT(made.index, last) << "the act " << made.index << " came after the later " << last;
            last = made.index;
            if (type == GDK_KEY_PRESS) {
                ++keys_seen_;
            } else {
                // A click reaches the page after every key the user pressed before it in its era,
                // unless it waited the longest a click waits for them, or a bound let either go.
                const bool waited_longest = *made.given_at - made.made_at >= InputOrder::kLongestClickWaitUs;
                for (const Made& earlier : made_) {
                    if (earlier.index >= made.index) break;
                    if (earlier.key && earlier.era == made.era && !waited_longest && !made.let_go && !earlier.let_go) {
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
        // A lock ends the era of a page that was given input: one that took it, or one the bound
        // gave it to.
        if (!order_.holding()) ++era_;
        order_.hold();
        EXPECT_FALSE(method_on_) << "the input method on while a page is replaced";
        hold_clock_ = desk_time_;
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
        last_key_taken_ = -1;
        last_click_taken_ = -1;
        committed_ = true;
        // A commit restarts the bound of a hold still on.
        if (order_.holding()) hold_clock_ = desk_time_;
        order_.document_committed();
    }

    void take_input() {
        took_input_ = true;
        document_era_ = era_;
        order_.takes_input();
        EXPECT_TRUE(method_on_) << "the input method still off once the page takes input";
    }

    // Every act of the last era reached the last page, each once, but those the bound let go to
    // another; none of an earlier era did.
    void check_last_page() {
        for (const Made& made : made_) {
            if (made.let_go) {
                EXPECT_LE(made.taken, 1) << "act " << made.index;
            } else if (made.era == era_) {
                EXPECT_EQ(made.taken_by, std::optional(document_)) << "act " << made.index << " of the last page was lost";
                EXPECT_EQ(made.taken, 1) << "act " << made.index;
            } else {
                EXPECT_NE(made.taken_by, std::optional(document_)) << "act " << made.index << " of an ended page";
            }
        }
        EXPECT_EQ(document_era_, era_);
    }

    std::mt19937 random_;
    std::vector<Made> made_;
    std::map<guint32, int> act_at_;
    int era_ = 0;
    int document_era_ = 0;
    int document_ = 0;
    int last_key_taken_ = -1;
    int last_click_taken_ = -1;
    std::uint64_t keys_seen_ = 0;
    bool committed_ = false;
    bool took_input_ = false;
    bool asked_ = false;
    bool timer_ = false;
    bool wake_ = false;
    bool method_on_ = false;
    std::int64_t desk_time_ = 1'000'000;
    std::int64_t hold_clock_ = desk_time_;  // when the last hold began, or a document committed since
    std::deque<Queued> keys_;
    std::deque<Queued> pointer_;
    InputOrder order_{{.give = [this](const GdkEvent* event) { given(event); },
                       .ask_keys_seen =
                           [this](std::chrono::milliseconds delay) {
                               if (delay.count() > 0) timer_ = true;
                               else asked_ = true;
                           },
                       .wake_in = [this](std::chrono::milliseconds) { wake_ = true; },
                       .input_method = [this](bool on) { method_on_ = on; }},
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
