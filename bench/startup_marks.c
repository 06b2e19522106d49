/* A preloaded library that writes the moments of a program's start-up to the
 * file named by KORVELA_BENCH_MARKS, one "NAME MONOTONIC_NS" per line, so the
 * driver can break the time to the first request down into its steps.
 *
 * It wraps functions that the program or one library calls in another
 * library (calls inside one library cannot be wrapped), each once: the first
 * call is what start-up costs. Every wrapper looks the real function up with
 * RTLD_NEXT and adds nothing else.
 *
 *   LD_PRELOAD=libkorvela_bench_marks.so KORVELA_BENCH_MARKS=FILE program */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static FILE *marks;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void mark(const char *name) {
  if (!marks) return;
  fprintf(marks, "%s %lld\n", name, now_ns());
  fflush(marks);
}

/* Runs before every library's own initialiser but after the dynamic loader
 * has mapped and relocated everything the executable links. */
__attribute__((constructor)) static void open_marks(void) {
  const char *path = getenv("KORVELA_BENCH_MARKS");
  if (path && *path) marks = fopen(path, "w");
  /* The engine's helper processes inherit the environment; they are not
   * what is timed, and they would write over the file. */
  unsetenv("LD_PRELOAD");
  unsetenv("KORVELA_BENCH_MARKS");
  mark("preload-constructor");
}

typedef struct _GdkDisplay GdkDisplay;

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* WebKit comes in with the program's engine module, which is opened with
 * local binding, so its functions are not found with RTLD_NEXT; they are
 * looked up in the library itself, which is loaded by the time they are
 * called. */
static void *webkit_symbol(const char *name) {
  void *library = dlopen("libwebkitgtk-6.0.so.4", RTLD_LAZY | RTLD_NOLOAD);
  void *symbol = library ? dlsym(library, name) : NULL;
  if (library) dlclose(library);
  return symbol ? symbol : dlsym(RTLD_NEXT, name);
}
#define WEBKIT_REAL(name) ((__typeof__(&name))webkit_symbol(#name))
#define ONCE(var)               \
  static int var;               \
  const int first_##var = !var; \
  var = 1

/* main() is called by __libc_start_main after every library initialiser. */
typedef int (*main_fn)(int, char **, char **);
static main_fn real_main;
static int wrapped_main(int argc, char **argv, char **envp) {
  mark("main");
  return real_main(argc, argv, envp);
}
int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
  int (*real)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void), void *) =
      dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return real(wrapped_main, argc, argv, init, fini, rtld_fini, stack_end);
}

/* The library's own initialisation: its style sheet and style manager. */
void adw_init(void) {
  ONCE(adw);
  if (first_adw) mark("adw_init-begin");
  REAL(adw_init)();
  if (first_adw) mark("adw_init-end");
}

/* gtk_init opens the display first: the moment GTK's own set-up begins in
 * earnest, whether it is called directly or by GtkApplication's start-up. */
typedef struct _XDisplay Display;
Display *XOpenDisplay(const char *name) {
  ONCE(x);
  if (first_x) mark("display-open-begin");
  Display *display = REAL(XOpenDisplay)(name);
  if (first_x) mark("display-open-end");
  return display;
}

/* A module mapped at run time: the program's engine module (which brings
 * WebKit in with it). */
void *dlopen(const char *file, int mode) {
  static int webkit_seen;
  const int engine = file && strstr(file, "libkorvela-engine");
  /* The program checks that the engine is installed by opening WebKit
   * itself, before its module: that first open maps and relocates WebKit. */
  const int webkit = !webkit_seen && !(mode & RTLD_NOLOAD) && file && strstr(file, "libwebkitgtk");
  if (engine) mark("engine-module-begin");
  if (webkit) mark("webkit-begin");
  void *handle = REAL(dlopen)(file, mode);
  if (engine) mark("engine-module-end");
  if (webkit) {
    webkit_seen = 1;
    mark("webkit-end");
  }
  return handle;
}

typedef struct _WebKitNetworkSession WebKitNetworkSession;
WebKitNetworkSession *webkit_network_session_new(const char *data, const char *cache) {
  ONCE(session);
  if (first_session) mark("network-session-begin");
  WebKitNetworkSession *s = WEBKIT_REAL(webkit_network_session_new)(data, cache);
  if (first_session) mark("network-session-end");
  return s;
}

/* The first object of a few types, however it is made: the program's engine
 * module makes its web view with g_object_new and properties, the floor with
 * webkit_web_view_new (which calls g_object_new too), gtkmm makes its
 * windows with g_object_new_with_properties. */
typedef unsigned long GType;
typedef struct _GValue GValue;
void *g_object_new_valist(GType type, const char *first, va_list args);

static const struct {
  const char *type;
  const char *begin, *end;
} kTypes[] = {
    {"WebKitWebView", "web-view-begin", "web-view-end"},
    {"GtkApplicationWindow", "main-window-begin", "main-window-made"},
};
static int type_seen[sizeof kTypes / sizeof kTypes[0]];

static int marked_type(GType type) {
  static const char *(*type_name)(GType);
  if (!type_name) type_name = (const char *(*)(GType))dlsym(RTLD_DEFAULT, "g_type_name");
  if (!type_name) return -1;
  const char *name = type_name(type);
  for (unsigned i = 0; name && i < sizeof kTypes / sizeof kTypes[0]; ++i) {
    /* gtkmm registers a type of its own for each class it derives from,
     * named after the class's type ("gtkmm__GtkApplicationWindow"). */
    if (!type_seen[i] && strstr(name, kTypes[i].type)) return (int)i;
  }
  return -1;
}

void *g_object_new(GType type, const char *first, ...) {
  const int which = marked_type(type);
  if (which >= 0) mark(kTypes[which].begin);
  va_list args;
  va_start(args, first);
  void *object = g_object_new_valist(type, first, args);
  va_end(args);
  if (which >= 0) {
    type_seen[which] = 1;
    mark(kTypes[which].end);
  }
  return object;
}

void *g_object_new_with_properties(GType type, unsigned n, const char *names[], const GValue *values) {
  const int which = marked_type(type);
  if (which >= 0) mark(kTypes[which].begin);
  void *object = REAL(g_object_new_with_properties)(type, n, names, values);
  if (which >= 0) {
    type_seen[which] = 1;
    mark(kTypes[which].end);
  }
  return object;
}

/* The program's question to OpenGL before its first window: which renderer
 * the display's GL is. */
typedef struct _GdkGLContext GdkGLContext;
typedef struct _GError GError;
GdkGLContext *gdk_display_create_gl_context(GdkDisplay *display, GError **error) {
  ONCE(gl);
  if (first_gl) mark("gl-probe-begin");
  return REAL(gdk_display_create_gl_context)(display, error);
}
int gdk_gl_context_realize(GdkGLContext *context, GError **error) {
  ONCE(realized);
  const int result = REAL(gdk_gl_context_realize)(context, error);
  if (first_realized) mark("gl-probe-end");
  return result;
}

typedef struct _WebKitWebView WebKitWebView;
void webkit_web_view_load_uri(WebKitWebView *view, const char *uri) {
  ONCE(load);
  if (first_load) mark("load-uri");
  WEBKIT_REAL(webkit_web_view_load_uri)(view, uri);
}

typedef struct _GtkWindow GtkWindow;
void gtk_window_present(GtkWindow *window) {
  ONCE(present);
  if (first_present) mark("present-begin");
  REAL(gtk_window_present)(window);
  if (first_present) mark("present-end");
}
