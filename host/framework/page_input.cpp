#include "framework/page_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "framework/fatal.h"
#include "framework/view_cover.h"
#include "input_contract.h"

namespace framework {
namespace {

// The page counts the key presses it is shown and tells when it takes input, in a script apart from
// the page's own, which neither see nor change it. Both start again with each document.
constexpr const char* kInputWorld = "bryndlemar-input";
constexpr const char* kTakesInputMessage = "bryndlemar-takes-input";
constexpr const char* kAskKeysSeen = "globalThis.keysSeen?.() ?? -1";

// The attribute and the message name go in as JSON texts.
std::string input_script() {
    const std::string attribute = nlohmann::json(std::string(input_contract::kTakesInputAttribute)).dump();
    const std::string message = nlohmann::json(kTakesInputMessage).dump();
    return "(() => {"
           "  let seen = 0;"
           "  addEventListener('keydown', (event) => { if (event.isTrusted) seen += 1; }, true);"
           "  globalThis.keysSeen = () => seen;"
           "  const tell = () => {"
           "    if (!document.documentElement?.hasAttribute(" + attribute + ")) return false;"
           "    window.webkit.messageHandlers[" + message + "].postMessage(true);"
           "    return true;"
           "  };"
           "  if (tell()) return;"
           "  const watch = new MutationObserver(() => tell() && watch.disconnect());"
           "  watch.observe(document, { subtree: true, attributes: true, attributeFilter: [" + attribute + "] });"
           "})();";
}

constexpr const char* kViewSignals[] = {"key-press-event",     "key-release-event", "button-press-event",
                                        "button-release-event", "motion-notify-event", "scroll-event",
                                        "touch-event"};
constexpr const char* kPointerSignals[] = {"button-press-event", "button-release-event", "motion-notify-event",
                                           "scroll-event", "touch-event"};

struct Question {
    PageInput* self;
    GCancellable* cancellable;  // a reference of its own: the order may be gone when the answer comes
};

// An event that reached another widget, moved to the view's own window at the same place on screen.
GdkEvent* moved_to(const GdkEvent* event, GtkWidget* view) {
    GdkEvent* copy = gdk_event_copy(event);
    GdkWindow* target = gtk_widget_get_window(view);
    if (event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE || !target || copy->any.window == target) {
        return copy;
    }
    double root_x = 0;
    double root_y = 0;
    if (gdk_event_get_root_coords(copy, &root_x, &root_y)) {
        gint origin_x = 0;
        gint origin_y = 0;
        gdk_window_get_origin(target, &origin_x, &origin_y);
        const double x = root_x - origin_x;
        const double y = root_y - origin_y;
        switch (copy->type) {
            case GDK_BUTTON_PRESS:
            case GDK_2BUTTON_PRESS:
            case GDK_3BUTTON_PRESS:
            case GDK_BUTTON_RELEASE:
                copy->button.x = x;
                copy->button.y = y;
                break;
            case GDK_MOTION_NOTIFY:
                copy->motion.x = x;
                copy->motion.y = y;
                break;
            case GDK_SCROLL:
                copy->scroll.x = x;
                copy->scroll.y = y;
                break;
            case GDK_TOUCH_BEGIN:
            case GDK_TOUCH_UPDATE:
            case GDK_TOUCH_END:
            case GDK_TOUCH_CANCEL:
                copy->touch.x = x;
                copy->touch.y = y;
                break;
            default:
                break;
        }
    }
    if (copy->any.window) g_object_unref(copy->any.window);
    copy->any.window = GDK_WINDOW(g_object_ref(target));
    return copy;
}

}  // namespace

void answer_keys_in_order() { setenv("IBUS_ENABLE_SYNC_MODE", "1", 0); }

PageInput::PageInput()
    : order_({.give = [this](const GdkEvent* event) { give(event); },
              .ask_keys_seen = [this](std::chrono::milliseconds delay) { ask_keys_seen(delay); },
              .wake_in = [this](std::chrono::milliseconds delay) { wake_in(delay); },
              .input_method = [this](bool on) { use_input_method(on); }}) {}

PageInput::~PageInput() {
    if (ask_timer_) g_source_remove(ask_timer_);
    if (wake_timer_) g_source_remove(wake_timer_);
    if (asking_) {
        g_cancellable_cancel(asking_);
        g_object_unref(asking_);
    }
    if (snooper_) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_key_snooper_remove(snooper_);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    for (GObject* object : watched_) {
        g_signal_handlers_disconnect_by_data(object, this);
        g_object_weak_unref(object, on_gone, this);
    }
    use_input_method(true);
    if (view_) g_object_unref(view_);
}

void PageInput::on_gone(gpointer self, GObject* gone) { std::erase(static_cast<PageInput*>(self)->watched_, gone); }

void PageInput::watch(GObject* object) {
    watched_.push_back(object);
    g_object_weak_ref(object, on_gone, this);
}

void PageInput::serve(ViewCover& cover) {
    WebKitWebView* view = cover.view();
    if (view_ == view) return;
    // The view going out of service has its own input method back; the new one has none while
    // input waits.
    use_input_method(true);
    if (view_) g_object_unref(view_);
    view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
    use_input_method(order_.input_method_on());
    committed_in_load_ = true;
    // A snooper is the one place that sees a key press WebKit hands back before a grab takes it.
    if (!snooper_) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        snooper_ = gtk_key_snooper_install(on_any_key, this);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new_for_world(input_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                kInputWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kTakesInputMessage, kInputWorld);
    const std::string received = std::string("script-message-received::") + kTakesInputMessage;
    g_signal_connect(content, received.c_str(), G_CALLBACK(on_takes_input), this);
    watch(G_OBJECT(content));

    for (const char* signal : kViewSignals) g_signal_connect(view, signal, G_CALLBACK(on_view_input), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    watch(G_OBJECT(view));
    // While the cover is up, the pointer's events land on it: they are for the page under it.
    for (const char* signal : kPointerSignals) g_signal_connect(cover.widget(), signal, G_CALLBACK(on_cover_input), this);
    watch(G_OBJECT(cover.widget()));
}

gboolean PageInput::on_view_input(GtkWidget* widget, GdkEvent* event, gpointer data) {
    return guard_callback([&]() -> gboolean {
        auto* self = static_cast<PageInput*>(data);
        return !self->order_.let_on(event, widget == GTK_WIDGET(self->view_));
    });
}

gboolean PageInput::on_cover_input(GtkWidget*, GdkEvent* event, gpointer data) {
    return guard_callback([&]() -> gboolean {
        auto* self = static_cast<PageInput*>(data);
        // What a view left alone comes up through the cover's widget too: its handler has seen it.
        if (WEBKIT_IS_WEB_VIEW(gtk_get_event_widget(event))) return FALSE;
        return !self->order_.let_on(event, false);
    });
}

void PageInput::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    guard_callback([&] {
        auto* self = static_cast<PageInput*>(data);
        if (view != self->view_) return;
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                self->committed_in_load_ = false;
                self->order_.load_started();
                break;
            case WEBKIT_LOAD_COMMITTED:
                self->committed_in_load_ = true;
                self->order_.document_committed();
                break;
            case WEBKIT_LOAD_FINISHED:
                // Stopped, or failed before it committed (load-failed comes first): the document
                // before it stays. A load started since, in its place, holds on.
                if (!self->committed_in_load_ && !webkit_web_view_is_loading(view)) {
                    self->committed_in_load_ = true;
                    self->order_.load_ended_uncommitted();
                }
                break;
            default:
                break;
        }
    });
}

void PageInput::on_takes_input(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer data) {
    guard_callback([&] {
        auto* self = static_cast<PageInput*>(data);
        if (self->view_ && webkit_web_view_get_user_content_manager(self->view_) == content) self->order_.takes_input();
    });
}

void PageInput::give(const GdkEvent* event) {
    if (!view_ || !gtk_widget_get_realized(GTK_WIDGET(view_))) return;
    GdkEvent* moved = moved_to(event, GTK_WIDGET(view_));
    gtk_widget_event(GTK_WIDGET(view_), moved);
    forget_event(moved);
}

void PageInput::use_input_method(bool on) {
    if (!view_) return;
    if (on) {
        if (!input_method_) return;
        // WebKit gives it the focus again when the page's focus is where typing goes.
        webkit_web_view_set_input_method_context(view_, input_method_);
        g_clear_object(&input_method_);
        return;
    }
    if (input_method_) return;
    WebKitInputMethodContext* context = webkit_web_view_get_input_method_context(view_);
    if (!context) return;
    input_method_ = WEBKIT_INPUT_METHOD_CONTEXT(g_object_ref(context));
    // Taken away, it is not told it lost the focus, and would go on taking keys for a view it no
    // longer serves.
    webkit_input_method_context_notify_focus_out(input_method_);
    webkit_web_view_set_input_method_context(view_, nullptr);
}

void PageInput::wake_in(std::chrono::milliseconds delay) {
    if (wake_timer_) g_source_remove(wake_timer_);
    wake_timer_ = g_timeout_add(
        static_cast<guint>(delay.count()),
        +[](gpointer data) -> gboolean {
            guard_callback([&] {
                auto* self = static_cast<PageInput*>(data);
                self->wake_timer_ = 0;
                self->order_.tick();
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

void PageInput::ask_keys_seen(std::chrono::milliseconds delay) {
    if (delay.count() > 0 || !view_) {
        ask_timer_ = g_timeout_add(
            static_cast<guint>(delay.count()),
            +[](gpointer data) -> gboolean {
                guard_callback([&] {
                    auto* self = static_cast<PageInput*>(data);
                    self->ask_timer_ = 0;
                    if (self->view_) self->ask_keys_seen(std::chrono::milliseconds(0));
                    else self->order_.keys_seen(-1);
                });
                return G_SOURCE_REMOVE;
            },
            this);
        return;
    }
    g_clear_object(&asking_);
    asking_ = g_cancellable_new();
    webkit_web_view_evaluate_javascript(view_, kAskKeysSeen, -1, kInputWorld, nullptr, asking_, on_keys_seen,
                                        new Question{this, G_CANCELLABLE(g_object_ref(asking_))});
}

void PageInput::on_keys_seen(GObject* source, GAsyncResult* result, gpointer data) {
    guard_callback([&] {
        auto* question = static_cast<Question*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool gone = g_cancellable_is_cancelled(question->cancellable);
        g_object_unref(question->cancellable);
        PageInput* self = question->self;
        delete question;
        if (error) g_error_free(error);
        // A page that cannot answer, or keeps no count, has nothing to wait for.
        const double count = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
        if (value) g_object_unref(value);
        if (!gone) self->order_.keys_seen(count);
    });
}

gint PageInput::on_any_key(GtkWidget* receiver, GdkEventKey* event, gpointer data) {
    return guard_callback([&]() -> gint {
        auto* self = static_cast<PageInput*>(data);
        if (!self->view_ || event->type != GDK_KEY_PRESS || !receiver) return FALSE;
        GtkWidget* view = GTK_WIDGET(self->view_);
        if (receiver == view || gtk_widget_is_ancestor(view, receiver)) return FALSE;
        if (!self->order_.handed_back(*event)) return FALSE;
        // A grab opened after the key was pressed: the view takes its press back, which spends
        // WebKit's mark on it; else the user's next key would pass the page by.
        gtk_widget_event(view, reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    });
}

}  // namespace framework
