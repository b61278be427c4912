/* Test helper: finds a top-level X window by its title, prints its size, or asks it to close
 * the way a window manager would (WM_DELETE_WINDOW); or records what the screen shows.
 *
 *   xwin size <title> [<pid>]
 *                        prints "<width> <height>" of the first mapped window with that title (and,
 *                        given a pid, that process's _NET_WM_PID: not a window of an earlier program)
 *   xwin id <title> [<pid>]
 *                        prints the id of the same window, in decimal
 *   xwin close <title>   sends WM_DELETE_WINDOW to it
 *   xwin icons <title>   prints the sizes of its _NET_WM_ICON images, one "<width>x<height>" a line
 *   xwin icon <title> <size> <out>
 *                        writes its <size> x <size> _NET_WM_ICON image to <out> as RGBA bytes, row by row
 *   xwin menu            prints "<x> <y> <width> <height>" of the first mapped menu window (a menu
 *                        dropped from a menu bar, or a pop-up menu)
 *   xwin frames <ms> <out> <x> <y> <w> <h> <step> [<x> <y> <w> <h> <step>...]
 *                        grabs the given areas of the screen, one frame after another for <ms>
 *                        milliseconds, every <step>th pixel of each; writes to <out>, per frame,
 *                        "F <monotonic microseconds>\n" and per area "R <columns> <rows>\n" with
 *                        the RGB bytes row by row, each frame written out whole before the next
 *                        is taken; SIGTERM ends the recording early
 * Exit status 1 when no such window exists. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static unsigned channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    return (unsigned)(((pixel >> shift) & mask) * 255 / mask);
}

static volatile sig_atomic_t stop_recording = 0;

static void on_term(int signal_number) {
    (void)signal_number;
    stop_recording = 1;
}

static int frames(Display* display, int argc, char** argv) {
    if (argc < 9 || (argc - 4) % 5 != 0) return 2;
    long duration = atol(argv[2]);
    FILE* out = fopen(argv[3], "wb");
    if (!out) return 2;
    Window root = DefaultRootWindow(display);
    int areas = (argc - 4) / 5;
    long long end = now_us() + duration * 1000;
    while (!stop_recording && now_us() < end) {
        fprintf(out, "F %lld\n", now_us());
        for (int a = 0; a < areas; a++) {
            char** area = argv + 4 + a * 5;
            int x = atoi(area[0]), y = atoi(area[1]), w = atoi(area[2]), h = atoi(area[3]), step = atoi(area[4]);
            XImage* image = XGetImage(display, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
            if (!image) return 1;
            int columns = (w + step - 1) / step, rows = (h + step - 1) / step;
            fprintf(out, "R %d %d\n", columns, rows);
            for (int row = 0; row < rows; row++) {
                for (int column = 0; column < columns; column++) {
                    unsigned long pixel = XGetPixel(image, column * step, row * step);
                    unsigned char rgb[3] = {(unsigned char)channel(pixel, image->red_mask),
                                            (unsigned char)channel(pixel, image->green_mask),
                                            (unsigned char)channel(pixel, image->blue_mask)};
                    fwrite(rgb, 1, 3, out);
                }
            }
            XDestroyImage(image);
        }
        fflush(out);  // a reader may count the frames while they are recorded
    }
    fclose(out);
    return 0;
}

static int has_pid(Display* display, Window window, unsigned long pid) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    Atom property = XInternAtom(display, "_NET_WM_PID", False);
    int match = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success && data) {
        match = count == 1 && *(const unsigned long*)data == pid;
        XFree(data);
    }
    return match;
}

// A window can go away while the tree is walked (a program that just started makes and drops
// windows of its own): asking after it then fails with BadWindow, which only means it is not the
// one looked for. Other errors go to Xlib's own handler.
static int (*xlib_error_handler)(Display*, XErrorEvent*);

static int on_error(Display* display, XErrorEvent* error) {
    return error->error_code == BadWindow ? 0 : xlib_error_handler(display, error);
}

static Window find(Display* display, Window window, const char* title, unsigned long pid) {
    XTextProperty name;
    XWindowAttributes attributes;
    if (XGetWMName(display, window, &name) && name.value) {
        int match = strcmp((const char*)name.value, title) == 0;
        XFree(name.value);
        if (match && (!pid || has_pid(display, window, pid)) && XGetWindowAttributes(display, window, &attributes) &&
            attributes.map_state == IsViewable)
            return window;
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; i++) found = find(display, children[i], title, pid);
        if (children) XFree(children);
    }
    return found;
}

// Whether the window is mapped and says it is a menu (_NET_WM_WINDOW_TYPE), as GTK marks the
// windows its menus open in.
static int is_shown_menu(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return 0;
    Atom kinds[] = {XInternAtom(display, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False),
                    XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False)};
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    int menu = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 16, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success && data) {
        const Atom* types = (const Atom*)data;
        for (unsigned long i = 0; i < count && !menu; i++) menu = types[i] == kinds[0] || types[i] == kinds[1];
        XFree(data);
    }
    return menu;
}

static Window find_menu(Display* display, Window window) {
    if (is_shown_menu(display, window)) return window;
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; i++) found = find_menu(display, children[i]);
        if (children) XFree(children);
    }
    return found;
}

int main(int argc, char** argv) {
    signal(SIGTERM, on_term);
    Display* display = XOpenDisplay(NULL);
    if (!display) return 2;
    xlib_error_handler = XSetErrorHandler(on_error);
    if (argc > 1 && strcmp(argv[1], "frames") == 0) return frames(display, argc, argv);
    if (argc == 2 && strcmp(argv[1], "menu") == 0) {
        Window menu = find_menu(display, DefaultRootWindow(display));
        if (!menu) return 1;
        XWindowAttributes attributes;
        Window child;
        int x = 0, y = 0;
        XGetWindowAttributes(display, menu, &attributes);
        XTranslateCoordinates(display, menu, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        printf("%d %d %d %d\n", x, y, attributes.width, attributes.height);
        return 0;
    }
    int icon_image = argc == 5 && strcmp(argv[1], "icon") == 0;
    int with_pid = argc == 4 && (strcmp(argv[1], "size") == 0 || strcmp(argv[1], "id") == 0);
    if (argc != 3 && !with_pid && !icon_image) {
        fprintf(stderr, "usage: xwin size|id <title> [<pid>] | close|icons <title> | icon <title> <size> <out> | menu | frames <ms> <out> <x> <y> <w> <h> <step>...\n");
        return 2;
    }
    Window window = find(display, DefaultRootWindow(display), argv[2], argc == 4 ? strtoul(argv[3], NULL, 10) : 0);
    if (!window) return 1;
    if (strcmp(argv[1], "size") == 0) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes)) return 1;
        printf("%d %d\n", attributes.width, attributes.height);
    } else if (strcmp(argv[1], "id") == 0) {
        printf("%lu\n", (unsigned long)window);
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
    } else if (strcmp(argv[1], "icons") == 0 || icon_image) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = NULL;
        Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
        unsigned long wanted = icon_image ? strtoul(argv[3], NULL, 10) : 0;
        int written = 0;
        if (XGetWindowProperty(display, window, icon, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success && data) {
            /* 32-bit properties come back as longs: width, height, then width * height ARGB pixels. */
            const unsigned long* values = (const unsigned long*)data;
            for (unsigned long i = 0; i + 1 < count; i += 2 + values[i] * values[i + 1]) {
                if (!icon_image) {
                    printf("%lux%lu\n", values[i], values[i + 1]);
                } else if (values[i] == wanted && values[i + 1] == wanted && i + 2 + wanted * wanted <= count) {
                    FILE* out = fopen(argv[4], "wb");
                    if (!out) return 2;
                    for (unsigned long p = 0; p < wanted * wanted; p++) {
                        unsigned long argb = values[i + 2 + p];
                        unsigned char rgba[4] = {(unsigned char)(argb >> 16), (unsigned char)(argb >> 8), (unsigned char)argb,
                                                 (unsigned char)(argb >> 24)};
                        fwrite(rgba, 1, 4, out);
                    }
                    fclose(out);
                    written = 1;
                }
            }
            XFree(data);
        }
        if (icon_image && !written) return 1;
    } else {
        return 2;
    }
    XCloseDisplay(display);
    return 0;
}
