/* Keystroke to screen: sends keys through the X server (XTest) and times each one to the first
 * change of a region of a window as the screen shows it (XShm reads of the root window, polled).
 *
 *   key_to_screen <window id> <x> <y> <width> <height>
 *
 * The region is given in the window's own coordinates. Commands come one a line on stdin:
 *   key <keysym name>   sends the key and answers "ms <milliseconds> at <wall clock>", the time
 *                       to the first change and when it was seen (milliseconds since the Unix
 *                       epoch, as a page's performance.timeOrigin counts), or "timeout" when the
 *                       region has not changed within five seconds
 *   type <keysym name>  sends the key and answers "ok" at once, for keys that change nothing there
 *   save <file>         writes the region as it is now to a PPM file (to look at), answers "ok"
 * Every answer is one line on stdout. */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

enum { kTimeoutMs = 5000 };
/* Between two reads of the region: fine enough for a figure in milliseconds, and leaves the X
 * server, which also draws what is being waited for, free most of the time. */
static const struct timespec kPollPause = {0, 1000 * 1000};

struct region {
    Display* display;
    Window root;
    int x, y;
    unsigned width, height;
    XShmSegmentInfo shm;
    XImage* image;
    size_t bytes;
};

static double clock_ms(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double now_ms(void) { return clock_ms(CLOCK_MONOTONIC); }

static int fail(const char* what) {
    fprintf(stderr, "key_to_screen: %s\n", what);
    return 1;
}

static int region_open(struct region* r, Window window, int x, int y, unsigned width, unsigned height) {
    int screen = DefaultScreen(r->display);
    Window child;
    r->root = RootWindow(r->display, screen);
    if (!XShmQueryExtension(r->display)) return 0;
    if (!XTranslateCoordinates(r->display, window, r->root, x, y, &r->x, &r->y, &child)) return 0;
    r->width = width;
    r->height = height;
    r->image = XShmCreateImage(r->display, DefaultVisual(r->display, screen), DefaultDepth(r->display, screen),
                               ZPixmap, NULL, &r->shm, width, height);
    if (!r->image) return 0;
    r->bytes = (size_t)r->image->bytes_per_line * height;
    r->shm.shmid = shmget(IPC_PRIVATE, r->bytes, IPC_CREAT | 0600);
    if (r->shm.shmid < 0) return 0;
    r->shm.shmaddr = r->image->data = shmat(r->shm.shmid, NULL, 0);
    /* Marked for removal now, so the segment goes with the process whatever ends it. */
    shmctl(r->shm.shmid, IPC_RMID, NULL);
    if (r->shm.shmaddr == (void*)-1) return 0;
    r->shm.readOnly = False;
    return XShmAttach(r->display, &r->shm) != 0;
}

static int region_read(struct region* r) { return XShmGetImage(r->display, r->root, r->image, r->x, r->y, AllPlanes) != 0; }

static int send_key(Display* display, const char* name) {
    KeySym sym = XStringToKeysym(name);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (!code) return 0;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    return 1;
}

/* Milliseconds from sending the key to the first read that differs from the region before it;
 * negative when nothing changed in time. */
static double time_key(struct region* r, unsigned char* before, const char* name) {
    if (!region_read(r)) return -2;
    memcpy(before, r->image->data, r->bytes);
    double sent = now_ms();
    if (!send_key(r->display, name)) return -2;
    for (;;) {
        if (!region_read(r)) return -2;
        double at = now_ms();
        if (memcmp(before, r->image->data, r->bytes) != 0) return at - sent;
        if (at - sent > kTimeoutMs) return -1;
        nanosleep(&kPollPause, NULL);
    }
}

static int save(struct region* r, const char* path) {
    FILE* file = fopen(path, "wb");
    if (!file || !region_read(r)) {
        if (file) fclose(file);
        return 0;
    }
    fprintf(file, "P6\n%u %u\n255\n", r->width, r->height);
    for (unsigned y = 0; y < r->height; y++) {
        for (unsigned x = 0; x < r->width; x++) {
            unsigned long pixel = XGetPixel(r->image, (int)x, (int)y);
            unsigned char rgb[3] = {(unsigned char)(pixel >> 16), (unsigned char)(pixel >> 8), (unsigned char)pixel};
            fwrite(rgb, 1, 3, file);
        }
    }
    return fclose(file) == 0;
}

int main(int argc, char** argv) {
    if (argc != 6) return fail("usage: key_to_screen <window id> <x> <y> <width> <height>");
    struct region r = {0};
    r.display = XOpenDisplay(NULL);
    if (!r.display) return fail("cannot open the display");
    int event, error, major, minor;
    if (!XTestQueryExtension(r.display, &event, &error, &major, &minor)) return fail("the X server has no XTest");
    Window window = (Window)strtoul(argv[1], NULL, 0);
    long width = strtol(argv[4], NULL, 10), height = strtol(argv[5], NULL, 10);
    if (width <= 0 || height <= 0) return fail("the region is empty");
    if (!region_open(&r, window, atoi(argv[2]), atoi(argv[3]), (unsigned)width, (unsigned)height)) {
        return fail("cannot read the window's region through XShm");
    }
    unsigned char* before = malloc(r.bytes);
    if (!before) return fail("out of memory");

    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        char* argument = strchr(line, ' ');
        if (!argument) {
            puts("error no argument");
        } else {
            *argument++ = '\0';
            if (strcmp(line, "key") == 0) {
                double ms = time_key(&r, before, argument);
                if (ms >= 0) printf("ms %.2f at %.3f\n", ms, clock_ms(CLOCK_REALTIME));
                else puts(ms == -1 ? "timeout" : "error cannot send the key or read the region");
            } else if (strcmp(line, "type") == 0) {
                puts(send_key(r.display, argument) ? "ok" : "error cannot send the key");
            } else if (strcmp(line, "save") == 0) {
                puts(save(&r, argument) ? "ok" : "error cannot save the region");
            } else {
                puts("error unknown command");
            }
        }
        fflush(stdout);
    }
    XShmDetach(r.display, &r.shm);
    XCloseDisplay(r.display);
    return 0;
}
