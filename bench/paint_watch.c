/* Waits until a pixel of one colour is on the X screen and prints the
 * CLOCK_MONOTONIC time (nanoseconds) at which it was first seen.
 *
 * usage: paint_watch RRGGBB TIMEOUT_MS
 *
 * It prints "ready" once it watches, so the caller can start the program
 * under test after it. Drawing is followed through the DAMAGE extension on
 * the root window: every damaged rectangle is read back (rows 8 pixels
 * apart) as soon as the X server reports it, so the watch costs nothing
 * while nothing draws and sees a frame within one round trip. A sparse scan
 * of the whole screen every 50 ms backs this up. Exit status 0 when the
 * colour was seen, 1 on time-out, 2 on errors. */

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <time.h>

static long long monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int ignore_errors(Display *display, XErrorEvent *event) {
  (void)display;
  (void)event;
  return 0;
}

/* Reads rows of the rectangle, `step` pixels apart, and looks for the colour. */
static int rect_has_colour(Display *display, Window root, int x, int y, int w, int h, int step, unsigned long colour) {
  for (int row = y + (h > step ? step / 2 : 0); row < y + h; row += step) {
    XImage *image = XGetImage(display, root, x, row, (unsigned)w, 1, AllPlanes, ZPixmap);
    if (!image) continue;
    int found = 0;
    for (int col = 0; col < w && !found; ++col) {
      if ((XGetPixel(image, col, 0) & 0xffffffUL) == colour) found = 1;
    }
    XDestroyImage(image);
    if (found) return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s RRGGBB TIMEOUT_MS\n", argv[0]);
    return 2;
  }
  const unsigned long colour = strtoul(argv[1], NULL, 16);
  const long long deadline = monotonic_ns() + atoll(argv[2]) * 1000000LL;
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "paint_watch: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "paint_watch: the X server has no DAMAGE extension\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  const int screen_w = DisplayWidth(display, DefaultScreen(display));
  const int screen_h = DisplayHeight(display, DefaultScreen(display));
  XDamageCreate(display, root, XDamageReportRawRectangles);
  /* Map events of top-level windows: the first damage after one is the
   * program's first frame (damage before it is what other windows left). */
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  if (rect_has_colour(display, root, 0, 0, screen_w, screen_h, 8, colour)) {
    fprintf(stderr, "paint_watch: the colour is on screen already\n");
    return 2;
  }
  printf("ready\n");
  fflush(stdout);

  const int fd = ConnectionNumber(display);
  long long next_scan = monotonic_ns() + 50000000LL;
  int mapped = 0, window_drawn = 0;
  for (;;) {
    int found = 0;
    while (XPending(display) && !found) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify) mapped = 1;
      if (event.type != damage_event + XDamageNotify) continue;
      const XDamageNotifyEvent *damage = (const XDamageNotifyEvent *)&event;
      if (mapped && !window_drawn) {
        window_drawn = 1;
        printf("window %lld\n", monotonic_ns());
      }
      found = rect_has_colour(display, root, damage->area.x, damage->area.y, damage->area.width, damage->area.height, 8,
                              colour);
    }
    long long now = monotonic_ns();
    if (!found && now >= next_scan) {
      found = rect_has_colour(display, root, 0, 0, screen_w, screen_h, 64, colour);
      next_scan = now + 50000000LL;
    }
    if (found) {
      printf("%lld\n", monotonic_ns());
      return 0;
    }
    if (now >= deadline) return 1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval wait = {0, 10000};
    select(fd + 1, &readable, NULL, NULL, &wait);
  }
}
