#include "printing.h"

#include "framework/main_loop.h"

namespace host {

std::expected<void, std::string> printable(WebKitWebView* view) {
    if (!view || !GTK_IS_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)))) {
        return std::unexpected("The window to print is gone");
    }
    return {};
}

void print_page(WebKitWebView* view) {
    g_object_ref(view);
    // Queued behind anything already waiting, the call's answer included: the dialog runs its
    // own loop until it is closed.
    framework::post_to_main([view] {
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (GTK_IS_WINDOW(window)) {
            WebKitPrintOperation* operation = webkit_print_operation_new(view);
            webkit_print_operation_run_dialog(operation, GTK_WINDOW(window));
            g_object_unref(operation);
        }
        g_object_unref(view);
    });
}

}  // namespace host
