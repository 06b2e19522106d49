/* The floor of the engine: a plain GTK window holding one WebKitGTK web view
 * that loads one address. Nothing else runs, so whatever the real program
 * spends beyond this program's figures is its own. */

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit/webkit.h>

static gboolean on_close(GtkWindow *window, gpointer loop) {
  (void)window;
  g_main_loop_quit(loop);
  return FALSE;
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
  gtk_init();
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GtkWidget *window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  GtkWidget *view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  g_signal_connect(window, "close-request", G_CALLBACK(on_close), loop);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_window_present(GTK_WINDOW(window));
  g_main_loop_run(loop);
  gtk_window_destroy(GTK_WINDOW(window));
  g_main_loop_unref(loop);
  return 0;
}
