/* The yardstick for the shell's start-up and for opening a window: the smallest WebKitGTK
 * program that serves one page from a custom scheme and shows it. With PAGE.html alone it quits
 * when the page has loaded; given a count it then opens that many further windows one after
 * another loading the same page, each once the previous one has loaded and gone, and prints the
 * time of each from building it to its page having loaded. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static char* page;
static gsize page_len;
static gint64 started;
static WebKitWebContext* context;
static int further;
static int opened;
static gint64 opened_at;
static GtkWidget* done_window;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, (gssize)page_len, NULL);
  webkit_uri_scheme_request_finish(request, stream, (gint64)page_len, "text/html");
  g_object_unref(stream);
}

static void open_window(void);

static gboolean next_window(gpointer data) {
  (void)data;
  --further;
  open_window();
  return G_SOURCE_REMOVE;
}

/* Like the shell's benchmark page, a window goes a little after it has loaded, and the next one
 * comes a little after that, so that tearing one down does not fall into the next one's time. */
static gboolean close_window(gpointer data) {
  (void)data;
  if (done_window) gtk_widget_destroy(done_window);
  done_window = NULL;
  g_timeout_add(100, next_window, NULL);
  return G_SOURCE_REMOVE;
}

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (opened == 1) {
    printf("loaded %lld ms\n", (long long)((g_get_monotonic_time() - started) / 1000));
  } else {
    printf("window %d %.3f ms\n", opened - 1, (double)(g_get_monotonic_time() - opened_at) / 1000.0);
    done_window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  }
  fflush(stdout);
  if (further > 0)
    g_timeout_add(100, close_window, NULL);
  else
    gtk_main_quit();
}

static void open_window(void) {
  opened_at = g_get_monotonic_time();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  if (++opened == 1) printf("window built %lld ms\n", (long long)((g_get_monotonic_time() - started) / 1000));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "korvelin://localhost/index.html");
}

int main(int argc, char** argv) {
  started = g_get_monotonic_time();
  if (argc < 2 || !g_file_get_contents(argv[1], &page, &page_len, NULL)) {
    fprintf(stderr, "usage: minimal_webkit PAGE.html [FURTHER_WINDOWS]\n");
    return 2;
  }
  further = argc > 2 ? atoi(argv[2]) : 0;
  gtk_init(&argc, &argv);
  context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "korvelin", serve, NULL, NULL);
  open_window();
  gtk_main();
  return 0;
}
