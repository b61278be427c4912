// A click on a page comes after the keys typed before it.
//
// WebKit hands a view's key presses and its clicks to the page in queues of their own, each queue
// waiting for the page to take its last event before it sends the next. While the program or the
// page is busy, a click can reach the page before keys typed earlier: a password typed and Unlock
// clicked at once was tried without its last letters. So a press of a mouse button on the view, and
// all input after it, waits in the program while the page has not yet seen every key press handed
// to it, and then goes on in the order it came.
#pragma once

#include <webkit2/webkit2.h>

namespace framework {

// Call before return_key_echoes: a press held here must not count as handed to the page until it is.
void keep_clicks_behind_keys(WebKitWebView* view);

}  // namespace framework
