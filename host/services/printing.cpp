#include "printing.h"

#include "framework/main_loop.h"

#ifdef BRYNDLEMAR_TEST_HOOKS
#include <cstdio>
#include <cstdlib>
#endif

namespace host {
namespace {

#ifdef BRYNDLEMAR_TEST_HOOKS
// Test builds with BRYNDLEMAR_TEST_PRINT_FILE set print to that PDF file instead of asking in the
// print dialog, so that a test can read what went on paper.
bool print_to_test_file(WebKitPrintOperation* operation) {
    const char* path = std::getenv("BRYNDLEMAR_TEST_PRINT_FILE");
    if (!path || !*path) return false;
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    // Printing goes on after the caller lets go of the operation.
    g_object_ref(operation);
    g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                         std::fprintf(stderr, "test print failed: %s\n", error ? error->message : "unknown");
                     }),
                     nullptr);
    g_signal_connect(operation, "finished",
                     G_CALLBACK(+[](WebKitPrintOperation* finished, gpointer) { g_object_unref(finished); }), nullptr);
    webkit_print_operation_print(operation);
    return true;
}
#else
bool print_to_test_file(WebKitPrintOperation*) { return false; }
#endif

}  // namespace

std::expected<void, std::string> printable(WebKitWebView* view) {
    if (!view || !GTK_IS_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)))) {
        return std::unexpected("The window to print is gone");
    }
    return {};
}

void print_page(WebKitWebView* view) {
    g_object_ref(view);
    // Called on the main thread once the call's answer has gone, this runs at once; from another
    // thread it is queued for the main loop. The dialog runs its own loop until it is closed.
    framework::post_to_main([view] {
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (GTK_IS_WINDOW(window)) {
            WebKitPrintOperation* operation = webkit_print_operation_new(view);
            if (!print_to_test_file(operation)) {
                webkit_print_operation_run_dialog(operation, GTK_WINDOW(window));
            }
            g_object_unref(operation);
        }
        g_object_unref(view);
    });
}

}  // namespace host
