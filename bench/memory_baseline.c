/* The memory benchmark's baseline: a bare GTK window with a WebKitGTK view showing a plain page
 * from a custom scheme: the lines of the file named on the command line as a list, or one line
 * without a file. Prints "ready" once the page has drawn its content and runs until it is ended. */
#include <stdio.h>

#include "bare_view.h"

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

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bare_view_open(list_page(argc > 1 ? argv[1] : NULL), drawn);
    gtk_main();
    return 0;
}
