/* The yardstick for the shell's start-up: the smallest WebKitGTK program that serves one
 * page from a custom scheme, shows it, and quits when it has loaded. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static char* page;
static gsize page_len;
static gint64 started;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, (gssize)page_len, NULL);
  webkit_uri_scheme_request_finish(request, stream, (gint64)page_len, "text/html");
  g_object_unref(stream);
}

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded %lld ms\n", (long long)((g_get_monotonic_time() - started) / 1000));
  fflush(stdout);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  started = g_get_monotonic_time();
  if (argc < 2 || !g_file_get_contents(argv[1], &page, &page_len, NULL)) {
    fprintf(stderr, "usage: minimal_webkit PAGE.html\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "korvelin", serve, NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  printf("window built %lld ms\n", (long long)((g_get_monotonic_time() - started) / 1000));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "korvelin://localhost/index.html");
  gtk_main();
  return 0;
}
