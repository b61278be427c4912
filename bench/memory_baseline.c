/* The memory benchmark's baseline: a bare GTK window with a WebKitGTK view showing a plain page
 * from a custom scheme: the lines of the file named on the command line as a list, or one line
 * without a file. Prints "ready" once the page has drawn its content and runs until it is ended. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GBytes* page;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(page);
    webkit_uri_scheme_request_finish(request, stream, (gint64)g_bytes_get_size(page), "text/html");
    g_object_unref(stream);
}

/* The lines as list items, with the characters that mean something in HTML escaped. */
static GBytes* list_page(const char* file) {
    GString* html = g_string_new("<!DOCTYPE html><meta charset=\"utf-8\"><ul>");
    gchar* text = NULL;
    if (!file) {
        g_string_append(html, "<li>ready</li>");
    } else if (g_file_get_contents(file, &text, NULL, NULL)) {
        gchar** lines = g_strsplit(text, "\n", -1);
        for (gchar** line = lines; *line; line++) {
            if (!**line) continue;
            gchar* escaped = g_markup_escape_text(*line, -1);
            g_string_append_printf(html, "<li>%s</li>", escaped);
            g_free(escaped);
        }
        g_strfreev(lines);
        g_free(text);
    }
    g_string_append(html, "</ul>");
    return g_string_free_to_bytes(html);
}

static void drawn(GObject* source, GAsyncResult* result, gpointer data) {
    (void)data;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, NULL);
    if (value) g_object_unref(value);
    printf("ready\n");
    fflush(stdout);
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
        -1, NULL, NULL, NULL, NULL, drawn, NULL);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    page = list_page(argc > 1 ? argv[1] : NULL);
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
