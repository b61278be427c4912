/* What the benchmarks' baselines share: a bare GTK window with a WebKitGTK view showing one page
 * from a custom scheme, and a call once the page has drawn its text. */
#ifndef BENCH_BARE_VIEW_H
#define BENCH_BARE_VIEW_H

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static GBytes* bare_page;

static void bare_serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bare_page);
    webkit_uri_scheme_request_finish(request, stream, (gint64)g_bytes_get_size(bare_page), "text/html");
    g_object_unref(stream);
}

/* Once the page has loaded: its text in the document, then two frames, so that the frame showing
 * it has been drawn. */
static void bare_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer drawn) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(
        view,
        "return await new Promise((done) => {"
        "  const check = () => (document.body && document.body.innerText.trim())"
        "    ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))"
        "    : setTimeout(check, 2);"
        "  check();"
        "});",
        -1, NULL, NULL, NULL, NULL, (GAsyncReadyCallback)drawn, NULL);
}

/* Shows page (HTML) in a new window; drawn is called, as an answer of the view's script call, once
 * the page's text has been drawn. */
static void bare_view_open(GBytes* page, GAsyncReadyCallback drawn) {
    bare_page = page;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", bare_serve, NULL, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(bare_load_changed), (gpointer)drawn);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
    gtk_widget_show_all(window);
}

#endif
