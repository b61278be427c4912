// The caret of a text field in a web view blinks as in the desktop's own fields: for the desktop's
// gtk-cursor-blink-timeout after the last key press, click or return of the focus, then it holds
// still until the next one.
//
// WebKitGTK takes the blink from GTK's settings but leaves out the timeout: a field that waits for
// a password blinks for as long as it has the focus, and each blink costs a burst of frames (about
// fifty wakeups a second across the processes). With blinking switched off it draws every frame
// instead, for good. So at rest the web views are given a blink time too long to ever come round,
// and the caret is put back at its place once, which starts its blink anew, shown.
#pragma once

#include <webkit2/webkit2.h>

namespace framework {

// The caret in view blinks after input anywhere in the program, and holds still once it has had none
// for the desktop's timeout. The first call holds the caret still until the first input.
// Though asked per view, it works by changing the process-wide GTK settings gtk-cursor-blink and
// gtk-cursor-blink-time, which GTK's own dialogs and fields (the file and print dialogs) read too:
// they change for those as well.
void blink_caret_after_input(WebKitWebView* view);

}  // namespace framework
