// The input of a window's page, kept in order (input_order.h), wired to the web view that serves
// the page, the cover over it, and the views that served it before: keys typed into a view that a
// lock has ended are for the page that replaces it.
//
// The page says it takes input by setting input_contract::kTakesInputAttribute on its root element
// (the constant comes from the page's own module), once it shows a screen with the focus where
// typing goes and can act on what it is given. Every document starts without it. From the start of
// a load, or a lock, keys, buttons, pointer motion, scrolling and touches on the view and its cover
// wait here until then, within the order's bounds: a load that stops before it commits gives them
// back to the document that stays, and a page that never says so gets them after a while.
#pragma once

#include <webkit2/webkit2.h>

#include <vector>

#include "framework/input_order.h"

namespace framework {

class ViewCover;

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

    InputOrder order_;
    WebKitWebView* view_ = nullptr;   // in service; a reference of our own
    bool committed_in_load_ = true;   // the view's last load has committed (or none was seen start)
    std::vector<GObject*> watched_;  // with handlers of ours, each until it goes
    GCancellable* asking_ = nullptr;
    guint ask_timer_ = 0;
    guint wake_timer_ = 0;
    guint snooper_ = 0;
};

}  // namespace framework
