// The search benchmark's baseline on the screen: a bare GTK window with a WebKitGTK view whose page
// echoes what is typed into its focused field into a second, read-only field, drawn by the renderer
// the program picks on this machine. Once the page has drawn with the focus in place it prints
// "ready <window id> <x> <y>", where the echo field starts in the window, and runs until it is
// ended. Arguments, optional: where the window goes on the screen.
//
// The page stamps each key as the program's search benchmark does: its keydown and the end of the
// first frame painted after the echo, in milliseconds since the Unix epoch. The line "stamps" on
// stdin answers "stamps <JSON list of [keydown, painted]>" with those taken since the last time;
// they are fetched after the keys, so that fetching them is no work of a keystroke's frame.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/renderer_env.h"

constexpr int kEchoX = 20;
constexpr int kEchoY = 70;

static const char kPage[] =
    "<!DOCTYPE html><title>echo</title>"
    "<style>body{margin:0;font:15px sans-serif}"
    "input{position:absolute;left:20px;width:300px;height:28px;box-sizing:border-box;font:inherit}"
    "#typed{top:20px}#echo{top:70px}</style>"
    "<input id=typed aria-label=Typed autocomplete=off spellcheck=false>"
    "<input id=echo aria-label=Echo readonly tabindex=-1>"
    "<script>"
    "const typed = document.getElementById('typed'), echo = document.getElementById('echo');"
    "const now = () => performance.timeOrigin + performance.now();"
    "window.stamps = [];"
    "let down = null;"
    "typed.addEventListener('keydown', () => { down = now(); }, true);"
    "typed.addEventListener('input', () => {"
    "  echo.value = typed.value;"
    "  const keydown = down;"
    // The frame's work runs in the task of its callbacks: the first task after it marks its end.
    "  requestAnimationFrame(() => {"
    "    let done = false;"
    "    const painted = () => { if (!done) { done = true; window.stamps.push([keydown, now()]); } };"
    "    const channel = new MessageChannel();"
    "    channel.port1.onmessage = painted;"
    "    channel.port2.postMessage(0);"
    "    setTimeout(painted, 0);"
    "  });"
    "});"
    "typed.focus();"
    "</script>";

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

void drawn(GObject* source, GAsyncResult* result, gpointer window) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value) g_object_unref(value);
    std::printf("ready %lu %d %d\n", gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))), kEchoX, kEchoY);
    std::fflush(stdout);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(
        view, "return await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));",
        -1, nullptr, nullptr, nullptr, nullptr, drawn, window);
}

void stamped(GObject* source, GAsyncResult* result, gpointer) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    char* text = value ? jsc_value_to_string(value) : nullptr;
    std::printf("stamps %s\n", text ? text : "[]");
    std::fflush(stdout);
    g_free(text);
    if (value) g_object_unref(value);
}

gboolean command(GIOChannel* input, GIOCondition, gpointer view) {
    char* line = nullptr;
    if (g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (std::strncmp(line, "stamps", 6) == 0) {
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "JSON.stringify(window.stamps.splice(0))", -1, nullptr,
                                            nullptr, nullptr, stamped, nullptr);
    }
    g_free(line);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    framework::disable_dmabuf_renderer_where_needed();
    framework::paint_on_processor_where_no_gpu();
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "echo");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    if (argc == 3) gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), window);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), command, view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
