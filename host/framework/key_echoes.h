// Key presses that the page left alone, on their way back from the web view.
//
// WebKit shows each key press to the page first; one the page does not take it hands back to GTK,
// marking the view to let the next press it gets go on to the window unseen by the page, that press
// being the one coming back. While a menu or a dialog holds the keyboard (Alt, then F, before the
// page has answered about the Alt) the press goes to that grab instead, and the mark stays: the
// user's next key, Enter on the sheet the menu just opened, never reaches the page.
#pragma once

#include <cstdint>

#include <webkit2/webkit2.h>

namespace framework {

// From now on, a press of this view's that comes back while a grab elsewhere holds the keyboard goes
// to the view instead, which takes it: the mark is spent on it and it goes no further, where without
// the grab it would have gone on to the window. The grab, opened after the key was pressed, never
// sees it.
void return_key_echoes(WebKitWebView* view);

// How many key presses the view has handed to its page so far, each once: a press that comes back
// unused does not count again. Zero for a view return_key_echoes was not called on.
std::uint64_t key_presses_handed(WebKitWebView* view);

}  // namespace framework
