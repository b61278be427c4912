/* Test helper: finds a top-level X window by its title, prints its size, or asks it to close
 * the way a window manager would (WM_DELETE_WINDOW).
 *
 *   xwin size <title>    prints "<width> <height>" of the first mapped window with that title
 *   xwin close <title>   sends WM_DELETE_WINDOW to it
 *   xwin icons <title>   prints the sizes of its _NET_WM_ICON images, one "<width>x<height>" a line
 * Exit status 1 when no such window exists. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static Window find(Display* display, Window window, const char* title) {
    XTextProperty name;
    XWindowAttributes attributes;
    if (XGetWMName(display, window, &name) && name.value) {
        int match = strcmp((const char*)name.value, title) == 0;
        XFree(name.value);
        if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) return window;
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; i++) found = find(display, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: xwin size|close|icons <title>\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) return 2;
    Window window = find(display, DefaultRootWindow(display), argv[2]);
    if (!window) return 1;
    if (strcmp(argv[1], "size") == 0) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        printf("%d %d\n", attributes.width, attributes.height);
    } else if (strcmp(argv[1], "close") == 0) {
        XEvent event;
        memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    } else if (strcmp(argv[1], "icons") == 0) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = NULL;
        Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
        if (XGetWindowProperty(display, window, icon, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success && data) {
            /* 32-bit properties come back as longs: width, height, then width * height pixels. */
            const unsigned long* values = (const unsigned long*)data;
            for (unsigned long i = 0; i + 1 < count; i += 2 + values[i] * values[i + 1]) printf("%lux%lu\n", values[i], values[i + 1]);
            XFree(data);
        }
    } else {
        return 2;
    }
    XCloseDisplay(display);
    return 0;
}
