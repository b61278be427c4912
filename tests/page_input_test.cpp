// The page's input with a real web view on a real display: keys go through the X server, GDK, GTK
// and WebKit's content process as a user's do, and what reached the page is read from its field.
#include "framework/page_input.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/view_cover.h"
#include "input_contract.h"
#include "web_view_support.h"

// After the test framework, whose names the X headers' macros would replace.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace {

using framework::InputOrder;
using framework::PageInput;
using framework::ViewCover;
using test_support::run_until;

// A field with the focus; "mark" pages say at once that they take input, the others when told.
std::string page(bool marked) {
    return std::string("<!doctype html><html><body><input id=field autofocus>") +
           (marked ? "<script>document.documentElement.setAttribute('" +
                         std::string(input_contract::kTakesInputAttribute) + "', '');</script>"
                   : "") +
           "</body></html>";
}

// A page of the test scheme: /marked and /plain answer at once; /never keeps its load waiting.
class Pages {
public:
    explicit Pages(WebKitWebContext* context) {
        webkit_web_context_register_uri_scheme(
            context, "test",
            +[](WebKitURISchemeRequest* request, gpointer data) {
                auto* self = static_cast<Pages*>(data);
                const std::string path = webkit_uri_scheme_request_get_path(request);
                if (path == "/never") {
                    self->waiting_.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
                    return;
                }
                const std::string body = page(path == "/marked");
                GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()),
                                                                           static_cast<gssize>(body.size()), g_free);
                webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), "text/html");
                g_object_unref(stream);
            },
            this, nullptr);
    }
    ~Pages() {
        for (WebKitURISchemeRequest* request : waiting_) g_object_unref(request);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

private:
    std::vector<WebKitURISchemeRequest*> waiting_;
};

class PageInputTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "a display is needed for web views";
        context_ = webkit_web_context_new_ephemeral();
        pages_ = std::make_unique<Pages>(context_);
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                                  "user-content-manager", content, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        cover_ = std::make_unique<ViewCover>(view);
        input_ = std::make_unique<PageInput>();
        input_->serve(*cover_);
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             static_cast<PageInputTest*>(data)->loads_.push_back(event);
                         }),
                         this);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // The window sees each key press before its view does, held or not.
        g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer data) -> gboolean {
                             ++static_cast<PageInputTest*>(data)->presses_;
                             return FALSE;
                         }),
                         this);
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
        gtk_container_add(GTK_CONTAINER(window_), cover_->widget());
        gtk_widget_show_all(window_);
        gtk_widget_grab_focus(GTK_WIDGET(view));
        ASSERT_TRUE(run_until([&] { return gtk_widget_is_visible(window_) && gtk_widget_get_window(window_); }));
        gdk_display_sync(gdk_display_get_default());
        focus();
    }

    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        input_.reset();
        cover_.reset();
        pages_.reset();
        g_object_unref(context_);
    }

    WebKitWebView* view() const { return cover_->view(); }
    const InputOrder& order() const { return input_->order(); }

    // Loads a page of the test scheme and waits until it has finished (or has started, for /never).
    void load(const char* path, WebKitLoadEvent until = WEBKIT_LOAD_FINISHED) {
        loads_.clear();
        webkit_web_view_load_uri(view(), (std::string("test://page") + path).c_str());
        ASSERT_TRUE(run_until([&] { return std::ranges::find(loads_, until) != loads_.end(); })) << path;
    }

    // The script's result as text, "!" and the message for an error.
    std::string eval(const std::string& script) { return test_support::evaluate(view(), script); }

    std::string field() { return eval("document.getElementById('field')?.value ?? '(no field)'"); }

    // Whether the field comes to hold `text`, within the deadline.
    bool field_becomes(const std::string& text) {
        std::string last;
        const bool got = run_until([&] {
            last = field();
            return last == text;
        });
        if (!got) ADD_FAILURE() << "the field holds \"" << last << "\", not \"" << text << "\"";
        return got;
    }

    void mark() {
        eval("document.documentElement.setAttribute('" + std::string(input_contract::kTakesInputAttribute) + "', ''); 1");
    }

    // Real key events: made by the X server's test extension, as a keyboard's are, for the window
    // with the focus.
    static void key(guint keyval) {
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        const KeyCode code = XKeysymToKeycode(display, keyval);
        ASSERT_NE(code, 0) << keyval;
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XFlush(display);
    }
    void focus() {
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        XSetInputFocus(display, GDK_WINDOW_XID(gtk_widget_get_window(window_)), RevertToParent, CurrentTime);
        XFlush(display);
        ASSERT_TRUE(run_until([&] { return gtk_window_is_active(GTK_WINDOW(window_)); }));
    }
    // Types the text and waits until the window has its key presses.
    void type(const std::string& text) {
        const std::size_t pressed = presses_ + text.size();
        for (char c : text) key(gdk_unicode_to_keyval(static_cast<guint32>(c)));
        ASSERT_TRUE(run_until([&] { return presses_ >= pressed; }));
    }
    // Until the order holds this many events.
    void wait_held(std::size_t count) {
        ASSERT_TRUE(run_until([&] { return order().held() == count; })) << order().held() << " held, not " << count;
    }

    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<Pages> pages_;
    std::unique_ptr<ViewCover> cover_;
    std::unique_ptr<PageInput> input_;
    GtkWidget* window_ = nullptr;
    std::vector<WebKitLoadEvent> loads_;
    std::size_t presses_ = 0;
};

TEST_F(PageInputTest, KeysWaitForTheDocumentToTakeInputThenReachItInOrder) {
    load("/plain");
    type("abc");
    wait_held(6);
    EXPECT_EQ(field(), "");
    mark();
    field_becomes("abc");
    EXPECT_EQ(order().held(), 0u);
    type("d");
    field_becomes("abcd");
}

TEST_F(PageInputTest, ALoadStoppedBeforeItCommitsGivesTheKeysBackToThePageThatStays) {
    load("/marked");
    type("ab");
    field_becomes("ab");
    // The page starts a load that never commits, and stops it, as a reload and a stop do.
    loads_.clear();
    eval("location.href = 'test://page/never'; 1");
    ASSERT_TRUE(run_until([&] { return order().holding(); }));
    type("cd");
    wait_held(4);
    eval("window.stop(); 1");
    ASSERT_TRUE(run_until([&] { return std::ranges::find(loads_, WEBKIT_LOAD_FINISHED) != loads_.end(); }));
    EXPECT_FALSE(order().holding()) << "the load's end gave nothing back";
    field_becomes("abcd");
    type("e");
    field_becomes("abcde");
}

TEST_F(PageInputTest, KeysTypedAfterThePageProcessEndedReachTheNextPageOnly) {
    load("/marked");
    type("old");
    field_becomes("old");
    webkit_web_view_terminate_web_process(view());
    // Nothing takes these: the page is gone, and the order holds nothing for it.
    type("lost");
    EXPECT_EQ(order().held(), 0u);
    load("/plain", WEBKIT_LOAD_COMMITTED);
    type("new");
    wait_held(6);
    mark();
    field_becomes("new");
}

// An input method would take keys before the view's handlers see them, and hand text it composes to
// the page directly: the view has none while input waits, and its own again before the keys go on.
TEST_F(PageInputTest, TheViewHasNoInputMethodWhileInputWaits) {
    const auto method = [](WebKitWebView* view) { return webkit_web_view_get_input_method_context(view); };
    load("/plain");
    EXPECT_EQ(method(view()), nullptr) << "an input method from the start";
    mark();
    ASSERT_TRUE(run_until([&] { return !order().holding(); }));
    WebKitInputMethodContext* own = method(view());
    ASSERT_NE(own, nullptr);
    input_->hold();
    EXPECT_EQ(method(view()), nullptr) << "an input method while a page is replaced";
    load("/marked");
    EXPECT_EQ(method(view()), own);

    // A view put in service while input waits has none; the one before has its own back.
    input_->hold();
    auto next = std::make_unique<ViewCover>(WEBKIT_WEB_VIEW(webkit_web_view_new()));
    input_->serve(*next);
    EXPECT_EQ(method(view()), own);
    EXPECT_EQ(method(next->view()), nullptr);
    input_->serve(*cover_);
    EXPECT_NE(method(next->view()), nullptr);
}

// A dialog that grabs the keyboard while WebKit still owes the page's answer for a key (F9, which
// the page leaves alone): the key it hands back must reach the view, or WebKit's mark to pass the
// next key on unseen would take the user's next key from the page.
TEST_F(PageInputTest, AKeyHandedBackWhileADialogHoldsTheKeyboardLeavesTheNextKeyToThePage) {
    load("/marked");
    type("a");
    field_becomes("a");
    struct Grab {
        GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        int f9 = 0;  // F9's presses seen by the view or the dialog: on its way out, and back
    } grab;
    const auto count_f9 = +[](GtkWidget* widget, GdkEventKey* event, gpointer data) -> gboolean {
        auto* grab = static_cast<Grab*>(data);
        if (event->keyval != GDK_KEY_F9) return FALSE;
        // The dialog opens as the key leaves for the page.
        if (++grab->f9 == 1) {
            gtk_widget_show(grab->dialog);
            gtk_grab_add(grab->dialog);
        }
        return widget == grab->dialog;
    };
    const gulong at_view = g_signal_connect(view(), "key-press-event", G_CALLBACK(count_f9), &grab);
    g_signal_connect(grab.dialog, "key-press-event", G_CALLBACK(count_f9), &grab);
    key(GDK_KEY_F9);
    ASSERT_TRUE(run_until([&] { return grab.f9 == 2; })) << "F9 never came back";
    g_signal_handler_disconnect(view(), at_view);
    gtk_grab_remove(grab.dialog);
    gtk_widget_destroy(grab.dialog);
    focus();
    type("z");
    field_becomes("az");
}

}  // namespace
