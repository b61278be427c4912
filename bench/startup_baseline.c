/* The start-up benchmark's baseline: a bare GTK window with a WebKitGTK view loading a one-line
 * page from a custom scheme. Prints "first-frame <monotonic microseconds>" at the window's first
 * frame after the page has drawn its content, the same way the program's test build reports it,
 * then quits. */
#include <stdio.h>

#include "bare_view.h"

static const char kPage[] = "<!DOCTYPE html><p>ready</p>";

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

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bare_view_open(g_bytes_new_static(kPage, sizeof kPage - 1), reported);
    gtk_main();
    return 0;
}
