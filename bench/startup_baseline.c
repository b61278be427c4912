/* The start-up benchmark's baseline: a bare GTK window with a WebKitGTK view loading a one-line
 * page from a custom scheme. Prints "first-frame <monotonic microseconds>" at the window's first
 * frame after the page has drawn its content, the same way the program's test build reports it,
 * then quits. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] = "<!DOCTYPE html><p>ready</p>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

static void painted(GdkFrameClock* clock, gpointer data) {
    (void)clock;
    (void)data;
    printf("first-frame %lld\n", (long long)g_get_monotonic_time());
    fflush(stdout);
    gtk_main_quit();
}

static void reported(GObject* source, GAsyncResult* result, gpointer data) {
    (void)data;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, NULL);
    if (value) g_object_unref(value);
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(source));
    g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint", G_CALLBACK(painted), NULL);
    gtk_widget_queue_draw(window);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(
        view,
        "return await new Promise((done) => {"
        "  const check = () => (document.body && document.body.innerText.trim())"
        "    ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))"
        "    : setTimeout(check, 2);"
        "  check();"
        "});",
        -1, NULL, NULL, NULL, NULL, reported, NULL);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
