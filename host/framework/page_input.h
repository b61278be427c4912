// The input of a window's page, kept in order (input_order.h), wired to the web view that serves
// the page, the cover over it, and the views that served it before: keys typed into a view that a
// lock has ended are for the page that replaces it.
//
// The page says it takes input by setting input_contract::kTakesInputAttribute on its root element
// (the constant comes from the page's own module), once it shows a screen with the focus where
// typing goes and can act on what it is given. Every document starts without it. From the start of
// a load, or a lock, keys, buttons, pointer motion, scrolling and touches on the view and its cover
// wait here until then, within the order's bounds: a load that stops before it commits gives them
// back to the document that stays, and a page that never says so gets them after a while. While
// they wait, the view in service has no input method: it gets its own back before they go on.
#pragma once

#include <webkit2/webkit2.h>

#include <vector>

#include "framework/input_order.h"

namespace framework {

class ViewCover;

// IBus, the desktop's usual input method, answers keys asynchronously unless told otherwise: a key
// it leaves alone comes back through GDK's event queue, one per turn of the main loop, while text
// it composes (a dead key and a letter) reaches the view as soon as its answer arrives. Keys given
// in a burst, as held keys are, then come out of order. In its synchronous mode each key is
// answered before the next one goes. Sets that mode unless the environment already says, before
// GTK loads an input method.
void answer_keys_in_order();

class PageInput {
public:
    PageInput();
    ~PageInput();
    PageInput(const PageInput&) = delete;
    PageInput& operator=(const PageInput&) = delete;

    // The view under cover serves the page from now on, in place of the one before; call before it
    // loads the page.
    void serve(ViewCover& cover);

    // The page is being replaced (a lock): input waits for the next document that takes it.
    void hold() { order_.hold(); }

    const InputOrder& order() const { return order_; }

private:
    static gboolean on_view_input(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_cover_input(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_takes_input(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer self);
    static void on_keys_seen(GObject* source, GAsyncResult* result, gpointer data);
    static gint on_any_key(GtkWidget* receiver, GdkEventKey* event, gpointer self);
    static void on_gone(gpointer self, GObject* gone);

    void watch(GObject* object);
    void give(const GdkEvent* event);
    void ask_keys_seen(std::chrono::milliseconds delay);
    void wake_in(std::chrono::milliseconds delay);
    void use_input_method(bool on);

    InputOrder order_;
    WebKitWebView* view_ = nullptr;   // in service; a reference of our own
    bool committed_in_load_ = true;   // the view's last load has committed (or none was seen start)
    std::vector<GObject*> watched_;  // with handlers of ours, each until it goes
    // The view's own input method while the order has it off; a reference of our own.
    WebKitInputMethodContext* input_method_ = nullptr;
    GCancellable* asking_ = nullptr;
    guint ask_timer_ = 0;
    guint wake_timer_ = 0;
    guint snooper_ = 0;
};

}  // namespace framework
