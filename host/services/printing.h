// Printing the page of the window that asks, through the web view's print dialog.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <string>

namespace host {

// Whether view's page can be handed to the print dialog. Main thread.
std::expected<void, std::string> printable(WebKitWebView* view);

// Queues the print dialog for view's page and returns at once; the dialog's outcome is not
// reported. Main thread; view must be printable.
void print_page(WebKitWebView* view);

}  // namespace host
