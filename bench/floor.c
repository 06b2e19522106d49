/* The floor of the engine: a plain GTK window holding one WebKitGTK web view
 * that loads one address (and downloads what it cannot show). Nothing else
 * runs, so whatever the real program spends beyond this program's figures is
 * its own.
 *
 * usage: korvela_bench_floor URL WIDTH HEIGHT */

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit/webkit.h>

static gboolean on_close(GtkWindow *window, gpointer loop) {
  (void)window;
  g_main_loop_quit(loop);
  return FALSE;
}

/* A response the view cannot show is downloaded, the one decision any
 * browser makes for a file such as a disc image; WebKit's own default
 * ignores it. The engine then saves it into the user's download folder. */
static gboolean on_decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  (void)view;
  (void)data;
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitResponsePolicyDecision *response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
      webkit_response_policy_decision_is_mime_type_supported(response))
    return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

/* With KORVELA_BENCH_TICK_LOG=FILE, the same 5 ms high-priority timer as in
 * the probe records the main loop's ticks, so the engine's own stalls can be
 * told from the program's. */
static gboolean on_tick(gpointer file) {
  static unsigned since_flush;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(file, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (++since_flush >= 200) {
    fflush(file);
    since_flush = 0;
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    g_printerr("usage: %s URL WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  FILE *ticks = NULL;
  const char *tick_log = g_getenv("KORVELA_BENCH_TICK_LOG");
  if (tick_log && *tick_log) {
    ticks = fopen(tick_log, "w");
    if (!ticks) {
      perror(tick_log);
      return 2;
    }
    g_timeout_add_full(G_PRIORITY_HIGH, 5, on_tick, ticks, NULL);
  }
  gtk_init();
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GtkWidget *window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  GtkWidget *view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), NULL);
  g_signal_connect(window, "close-request", G_CALLBACK(on_close), loop);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_window_present(GTK_WINDOW(window));
  g_main_loop_run(loop);
  gtk_window_destroy(GTK_WINDOW(window));
  g_main_loop_unref(loop);
  if (ticks) fclose(ticks);
  return 0;
}
