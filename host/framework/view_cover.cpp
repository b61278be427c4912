#include "framework/view_cover.h"

#include <string>

#include "framework/fatal.h"

namespace framework {
namespace {

// The probe runs in the new document, apart from the page's own scripts, which cannot see or change
// it. It answers once the page has set its theme colour, which it does when it shows what it means
// to show (or, for a page that never does, once it shows any text after 15 seconds), and two more
// frames of the new document have been drawn. Only a frame of the new content may come out from
// under the cover: until then the view still holds the last frame of the page it replaced, and
// that frame is what the cover hides. It sleeps between changes of the document: a view that waits
// for the next lock holds an empty one for hours.
constexpr const char* kProbeWorld = "bryndlemar-cover";
constexpr const char* kPublishedAndDrawn =
    "await new Promise((done) => {"
    "  let late = false;"
    "  const ready = () => !!document.querySelector('meta[name=\"theme-color\"]')?.content"
    "    || (late && !!document.body?.innerText.trim());"
    "  const finish = () => { if (!ready()) return; watch.disconnect(); clearTimeout(deadline); done(); };"
    "  const watch = new MutationObserver(finish);"
    "  watch.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });"
    "  const deadline = setTimeout(() => { late = true; finish(); }, 15000);"
    "  finish();"
    "});"
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
    "return true;";

// The page's colour as it publishes it, from the start of each document, told to the host by a
// watcher in the probe's world. WebKit's own theme colour is not reported where the web view puts
// its layers together without GL (see renderer_env.h), so the cover reads the colour itself.
constexpr const char* kColorMessage = "bryndlemar-cover-color";
constexpr const char* kWatchColor =
    "(() => {"
    "  let told = '';"
    "  const tell = () => {"
    "    const color = document.querySelector('meta[name=\"theme-color\"]')?.content ?? '';"
    "    if (!color || color === told) return;"
    "    told = color;"
    "    window.webkit.messageHandlers['bryndlemar-cover-color'].postMessage(color);"
    "  };"
    "  const watch = new MutationObserver(tell);"
    "  const start = () => {"
    "    if (!document.head) return false;"
    "    watch.observe(document.head, { subtree: true, childList: true, attributes: true });"
    "    tell();"
    "    return true;"
    "  };"
    "  if (start()) return;"
    "  const wait = new MutationObserver(() => start() && wait.disconnect());"
    "  wait.observe(document, { subtree: true, childList: true });"
    "})();";

}  // namespace

ViewCover::ViewCover(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    cover_ = gtk_event_box_new();
    gtk_widget_set_app_paintable(cover_, TRUE);
    gtk_widget_set_no_show_all(cover_, TRUE);
    g_signal_connect(cover_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cairo, gpointer self) -> gboolean {
                         const GdkRGBA& color = static_cast<ViewCover*>(self)->color_;
                         cairo_set_source_rgb(cairo, color.red, color.green, color.blue);
                         cairo_paint(cairo);
                         return TRUE;
                     }),
                     this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);
    g_object_ref(cover_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kColorMessage, kProbeWorld);
    const std::string received = std::string("script-message-received::") + kColorMessage;
    g_signal_connect(content, received.c_str(), G_CALLBACK(on_color_message), this);
    WebKitUserScript* watcher = webkit_user_script_new_for_world(
        kWatchColor, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kProbeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watcher);
    webkit_user_script_unref(watcher);
}

ViewCover::~ViewCover() {
    if (probe_) {
        g_cancellable_cancel(probe_);
        g_object_unref(probe_);
    }
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(cover_, this);
    g_object_unref(cover_);
    g_object_unref(view_);
}

void ViewCover::set_color(const GdkRGBA& color) {
    color_ = color;
    color_.alpha = 1;
    webkit_web_view_set_background_color(view_, &color_);
    gtk_widget_queue_draw(cover_);
}

void ViewCover::cover() {
    ++generation_;
    if (probe_) {
        g_cancellable_cancel(probe_);
        g_clear_object(&probe_);
    }
    covered_ = true;
    gtk_widget_show(cover_);
    gtk_widget_queue_draw(cover_);
}

void ViewCover::lift(std::uint64_t generation) {
    if (!covered_ || generation != generation_) return;
    covered_ = false;
    gtk_widget_hide(cover_);
}

void ViewCover::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    guard_callback([&] {
        auto* self = static_cast<ViewCover*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            self->load_generation_ = self->generation_;
            return;
        }
        // From the commit on the new document exists: the probe waits in it for the page to publish.
        if (event != WEBKIT_LOAD_COMMITTED || !self->covered_ || self->load_generation_ != self->generation_) return;

        const std::uint64_t generation = self->generation_;
        struct Probe {
            ViewCover* cover;
            std::uint64_t generation;
        };
        if (self->probe_) g_cancellable_cancel(self->probe_);
        g_clear_object(&self->probe_);
        self->probe_ = g_cancellable_new();
        webkit_web_view_call_async_javascript_function(
            view, kPublishedAndDrawn, -1, nullptr, kProbeWorld, nullptr, self->probe_,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                guard_callback([&] {
                    auto* probe = static_cast<Probe*>(data);
                    GError* error = nullptr;
                    JSCValue* value =
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                    // A cancelled probe belongs to a cover that is gone or replaced: touch nothing.
                    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                    if (value) g_object_unref(value);
                    g_clear_error(&error);
                    if (!cancelled && value) probe->cover->lift(probe->generation);
                    delete probe;
                });
            },
            new Probe{self, generation});

    });
}

void ViewCover::on_color_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    guard_callback([&] {
        auto* self = static_cast<ViewCover*>(data);
        JSCValue* message = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(message)) return;
        char* text = jsc_value_to_string(message);
        GdkRGBA color;
        const bool parsed = text && gdk_rgba_parse(&color, text);
        g_free(text);
        if (!parsed || color.alpha <= 0) return;
        self->set_color(color);
        if (self->on_page_color_) self->on_page_color_(color);
    });
}

}  // namespace framework
