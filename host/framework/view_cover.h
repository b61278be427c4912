// A plain cover over a web view, in one colour. It goes up at once and comes down only when a page
// loaded after it went up has published its colour and drawn a frame in it, so nothing of an
// earlier page, and no frame in another colour, shows in between. While up it takes the pointer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>

namespace framework {

class ViewCover {
public:
    // Wraps view, which must not have a parent yet; pack widget() where the view would go.
    explicit ViewCover(WebKitWebView* view);
    ~ViewCover();
    ViewCover(const ViewCover&) = delete;
    ViewCover& operator=(const ViewCover&) = delete;

    GtkWidget* widget() const { return overlay_; }
    WebKitWebView* view() const { return view_; }

    // The cover's colour, and the view's own background where the page draws nothing.
    void set_color(const GdkRGBA& color);
    const GdkRGBA& color() const { return color_; }

    // Each valid colour a page publishes, after the cover and the view have taken it.
    void on_page_color(std::function<void(const GdkRGBA&)> callback) { on_page_color_ = std::move(callback); }

    // Up now, whatever the page under it does. It comes down once a page whose load started after
    // this call has published its colour and drawn; a page that never publishes is shown once it
    // shows any text, after a while.
    void cover();
    bool covered() const { return covered_; }

private:
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_color_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer self);
    void lift(std::uint64_t generation);

    WebKitWebView* view_;
    GtkWidget* overlay_;
    GtkWidget* cover_;
    GdkRGBA color_{1, 1, 1, 1};
    std::function<void(const GdkRGBA&)> on_page_color_;
    bool covered_ = false;
    std::uint64_t generation_ = 0;       // one per cover(), so late answers of an earlier one are dropped
    std::uint64_t load_generation_ = 0;  // the generation the current load started in

    GCancellable* probe_ = nullptr;
};

}  // namespace framework
