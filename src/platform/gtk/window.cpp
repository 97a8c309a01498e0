#include <cmath>
#include <cstring>

#include "platform/gtk/backend.hpp"
#include "platform/launcher_entry.hpp"

namespace kl::platform::gtk {

namespace {

std::string text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r, work;
  gdk_monitor_get_geometry(m, &r);
  // Without a window manager that publishes one, GDK gives the whole monitor.
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "",
                 {r.x * scale, r.y * scale},
                 {r.width * scale, r.height * scale},
                 double(scale),
                 {{work.x * scale, work.y * scale}, {work.width * scale, work.height * scale}}};
}

// Signal handlers: each finds its window through the pointer bound when it was connected.
struct WindowSignals {
  static void destroyed(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    // GTK is about to drop the widgets: no later signal or call may reach this window.
    g_signal_handlers_disconnect_by_data(w->view_, w);
    g_signal_handlers_disconnect_by_data(w->view_, &w->app_);
    g_signal_handlers_disconnect_by_data(w->window_, w);
    w->window_ = nullptr;
    w->view_ = nullptr;
    forget_answers_of(w->label());
    w->app_.impl().window_destroyed(w->app_, w);
  }

  // Answers queued to a web process that died are never read, nor named back, and the
  // ranges of its call ring's pools never given back.
  static void web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
    forget_answers_of(static_cast<GtkShellWindow*>(self)->label());
    end_ring_of(view);
  }

  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->focused_ = true;
    if (w->callbacks_.focused) w->callbacks_.focused();
    return FALSE;
  }

  static gboolean focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->focused_ = false;
    return FALSE;
  }

  static gboolean configured(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (w->callbacks_.moved_or_resized) w->callbacks_.moved_or_resized();
    return FALSE;
  }

  static gboolean state_changed(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->maximized_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    std::string uri = text_or_empty(webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_STARTED && w->callbacks_.page_started) w->callbacks_.page_started(uri);
    if (event == WEBKIT_LOAD_FINISHED && w->callbacks_.page_loaded) w->callbacks_.page_loaded(uri);
  }

  static void title_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (w->callbacks_.title_changed) w->callbacks_.title_changed(text_or_empty(webkit_web_view_get_title(view)));
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (!w->callbacks_.navigation) return FALSE;
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      std::string uri = text_or_empty(webkit_uri_request_get_uri(request));
      if (w->callbacks_.navigation(uri) == NavigationPolicy::deny) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // What the webview cannot show is offered as a download instead of failing quietly.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (!w->callbacks_.new_window) return nullptr;
    auto& impl = w->app_.impl();
    static std::uint64_t next_request = 1;
    NewWindowRequest request;
    request.url = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    request.popup_request = next_request++;
    impl.popup_request = request.popup_request;
    impl.popup_opener = view;
    impl.popup_made = nullptr;
    bool opened = w->callbacks_.new_window(request);
    GtkShellWindow* made = impl.popup_made;
    impl.popup_request = 0;
    impl.popup_opener = nullptr;
    impl.popup_made = nullptr;
    if (!made) return nullptr;
    if (!opened) {
      // Made and then refused: it must not linger unseen.
      made->close();
      return nullptr;
    }
    return GTK_WIDGET(made->view_);
  }

  // A pop-up shows once its page's request has settled its window features.
  static void ready_to_show(WebKitWebView* view, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
    GdkRectangle g{};
    webkit_window_properties_get_geometry(props, &g);
    if (g.width > 0 && g.height > 0) gtk_window_resize(w->window_, g.width, g.height);
    if (g.x != 0 || g.y != 0) gtk_window_move(w->window_, g.x, g.y);
    // Before it is mapped, so a pop-up the shell moves back onto a screen never flashes
    // where the page asked.
    if (w->callbacks_.ready_to_show) w->callbacks_.ready_to_show();
    gtk_widget_show_all(GTK_WIDGET(w->window_));
  }

  // window.close() from the page.
  static void page_closed(WebKitWebView*, gpointer self) { static_cast<GtkShellWindow*>(self)->close(); }

  // The close button, or close(): the shell's close handling runs, then the window goes.
  static gboolean delete_requested(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (w->callbacks_.close_requested) w->callbacks_.close_requested();
    return FALSE;
  }

  // alert() shows a native message and the page does not wait for it; the engine's
  // confirm() asks with "Ok" and "Cancel" in a native dialog while the event loop goes on,
  // and answers true exactly for "Ok" (shell windows hand that answer to the page as a
  // promise, shell/dialogs.js). Other kinds keep WebKit's own dialogs.
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    auto kind = webkit_script_dialog_get_dialog_type(dialog);
    if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = kind == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* panel = gtk_message_dialog_new(
        w->window_, GTK_DIALOG_DESTROY_WITH_PARENT, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    if (confirm) {
      gtk_dialog_add_buttons(GTK_DIALOG(panel), "Cancel", GTK_RESPONSE_CANCEL, "Ok", GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(panel), GTK_RESPONSE_OK);
      webkit_script_dialog_ref(dialog);
      g_signal_connect(panel, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* asked = static_cast<WebKitScriptDialog*>(data);
                         webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
                         webkit_script_dialog_close(asked);
                         webkit_script_dialog_unref(asked);
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       dialog);
    } else {
      g_signal_connect(panel, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    }
    gtk_widget_show(panel);
    return TRUE;
  }

  // Runs before WebKit's own handler. Only a drop hands files over: a drag that merely
  // passes over a window hands it nothing.
  static gboolean drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (w->drag_context_ == context && !w->drag_paths_.empty()) {
      hand_over_drop(w);
    } else {
      w->drag_context_ = context;
      w->drag_paths_.clear();
      w->dropping_ = true;
    }
    return FALSE;
  }

  static void drag_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                            gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    char** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> paths;
    for (char** u = uris; *u; ++u) {
      OwnedText path(g_filename_from_uri(*u, nullptr, nullptr));
      if (path) paths.emplace_back(path.get());
    }
    g_strfreev(uris);
    const bool dropped = w->dropping_ && w->drag_context_ == context;
    w->drag_context_ = context;
    w->drag_paths_ = std::move(paths);
    if (dropped) hand_over_drop(w);
  }

  static void hand_over_drop(GtkShellWindow* w) {
    auto paths = std::exchange(w->drag_paths_, {});
    w->drag_context_ = nullptr;
    w->dropping_ = false;
    if (!paths.empty() && w->callbacks_.files_dropped) w->callbacks_.files_dropped(paths);
  }
};

GtkShellWindow::GtkShellWindow(GtkShellApp& app, WindowOptions options, GtkWindow* window, WebKitWebView* view)
    : app_(app),
      label_(std::move(options.label)),
      window_(window),
      view_(view),
      callbacks_(std::move(options.callbacks)),
      bridged_(options.popup_request == 0),
      popup_(options.popup_request != 0) {
  connect_signals();
}

GtkShellWindow::~GtkShellWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void GtkShellWindow::connect_signals() {
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowSignals::destroyed), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(WindowSignals::focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(WindowSignals::focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(WindowSignals::configured), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WindowSignals::state_changed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowSignals::load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(WindowSignals::title_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(WindowSignals::create), this);
  g_signal_connect(view_, "ready-to-show", G_CALLBACK(WindowSignals::ready_to_show), this);
  g_signal_connect(view_, "close", G_CALLBACK(WindowSignals::page_closed), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(WindowSignals::script_dialog), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowSignals::delete_requested), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), &app_);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_gone), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(WindowSignals::drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(WindowSignals::drag_received), this);
}

std::string GtkShellWindow::title() const { return window_ ? text_or_empty(gtk_window_get_title(window_)) : ""; }
void GtkShellWindow::set_title(const std::string& title) {
  if (window_) gtk_window_set_title(window_, title.c_str());
}
std::string GtkShellWindow::url() const { return view_ ? text_or_empty(webkit_web_view_get_uri(view_)) : ""; }

void GtkShellWindow::eval(const std::string& script) {
  if (view_)
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

namespace {

void script_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* raw_error = nullptr;
  auto value = adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  OwnedError error(raw_error);
  if (!value) return (*done)(fail(error && error->message ? error->message : "the script gave no value"));
  std::string json = "null";
  if (!jsc_value_is_undefined(value.get()))
    if (OwnedText text(jsc_value_to_json(value.get(), 0)); text) json = text.get();
  (*done)(std::move(json));
}

}  // namespace

void GtkShellWindow::eval_value(const std::string& script, ScriptDone done) {
  if (!view_) return done(fail("the window has no page"));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      script_evaluated, new ScriptDone(std::move(done)));
}

void GtkShellWindow::navigate(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

void GtkShellWindow::show() {
  if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
}
void GtkShellWindow::hide() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}
bool GtkShellWindow::visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
void GtkShellWindow::close() {
  // The same request as the close button, so the window's close handling runs first.
  if (window_) gtk_window_close(window_);
}
void GtkShellWindow::focus() {
  if (window_) gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}
bool GtkShellWindow::focused() const { return window_ && (focused_ || gtk_window_is_active(window_)); }
void GtkShellWindow::unminimize() {
  if (window_) gtk_window_deiconify(window_);
}
void GtkShellWindow::set_fullscreen(bool on) {
  if (!window_) return;
  // Only a request: the window manager answers with a window-state event, or never (none
  // runs, or it refuses), and fullscreen() tells what it did, not what was asked.
  if (on)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
}

std::optional<double> GtkShellWindow::scale_factor() const {
  if (!window_) return std::nullopt;
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

int GtkShellWindow::scale() const { return std::max(1, int(scale_factor().value_or(1.0))); }

// The frame's rectangle in physical pixels, once the window is on screen.
std::optional<GdkRectangle> GtkShellWindow::frame() const {
  GdkWindow* gw = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (!gw) return std::nullopt;
  GdkRectangle r;
  gdk_window_get_frame_extents(gw, &r);
  int s = scale();
  return GdkRectangle{r.x * s, r.y * s, r.width * s, r.height * s};
}

std::optional<Point> GtkShellWindow::outer_position() const {
  if (auto r = frame()) return Point{r->x, r->y};
  if (!window_) return std::nullopt;
  int x = 0, y = 0, s = scale();
  gtk_window_get_position(window_, &x, &y);
  return Point{x * s, y * s};
}

std::optional<Size> GtkShellWindow::outer_size() const {
  if (auto r = frame()) return Size{r->width, r->height};
  return inner_size();
}

std::optional<Size> GtkShellWindow::inner_size() const {
  if (!window_) return std::nullopt;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  int s = scale();
  return Size{w * s, h * s};
}

std::optional<Monitor> GtkShellWindow::current_monitor() const {
  if (!window_) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

void GtkShellWindow::set_inner_size(Size size) {
  if (!window_) return;
  int s = scale();
  gtk_window_resize(window_, std::max(1, size.width / s), std::max(1, size.height / s));
}

void GtkShellWindow::set_outer_position(Point p) {
  if (!window_) return;
  int s = scale();
  gtk_window_move(window_, p.x / s, p.y / s);
}

void GtkShellWindow::center() {
  if (!window_) return;
  auto m = current_monitor();
  auto outer = outer_size();
  if (!m || !outer) return;
  Size size = *outer;
  set_outer_position(
      {m->position.x + (m->size.width - size.width) / 2, m->position.y + (m->size.height - size.height) / 2});
}

void GtkShellWindow::maximize() {
  if (window_) gtk_window_maximize(window_);
}

namespace {

// The session bus, reached without blocking the event loop. Reports made while it is being
// reached wait, and only the last is sent: each sets the whole badge. Kept for the life of
// the process (GIO keeps its session connection as long), and only the loop touches it.
struct LauncherBus {
  Owned<GDBusConnection> bus;
  bool connecting = false;
  std::optional<LauncherEntry> pending;
};

LauncherBus& launcher_bus() {
  static auto* bus = new LauncherBus;
  return *bus;
}

void send_launcher_entry(GDBusConnection* bus, const LauncherEntry& entry) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(entry.count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(entry.count_visible));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(entry.urgent));
  const std::string app_uri = launcher_app_uri();
  // Failures (a bus that went away) leave the badge as it was, as the badge's callers expect.
  g_dbus_connection_emit_signal(bus, nullptr, "/", "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
}

void bus_reached(GObject*, GAsyncResult* result, gpointer) {
  auto& l = launcher_bus();
  l.connecting = false;
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    l.pending.reset();
    return;
  }
  l.bus = adopt(bus);
  // GIO ends the whole process when its session bus closes, unless told otherwise; a
  // badge is not worth that.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (l.pending) send_launcher_entry(bus, *l.pending);
  l.pending.reset();
}

}  // namespace

void GtkShellWindow::set_badge(const std::string& label) {
  // Without a session bus address GIO would try to autolaunch one: no bus, no badge.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  auto& l = launcher_bus();
  if (l.bus && g_dbus_connection_is_closed(l.bus.get())) l.bus.reset();
  if (l.bus) return send_launcher_entry(l.bus.get(), launcher_entry(label));
  l.pending = launcher_entry(label);
  if (l.connecting) return;
  l.connecting = true;
  // Reaching the bus is a connection and a handshake: it must not hold the event loop.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_reached, nullptr);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<GtkShellApp*>(data);
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                     auto* app = static_cast<GtkShellApp*>(data);
                     GtkShellWindow* w = app->impl().window_of(webkit_download_get_web_view(d));
                     if (!w || !w->callbacks().download) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     DownloadRequest request;
                     request.url = text_or_empty(webkit_uri_request_get_uri(webkit_download_get_request(d)));
                     request.suggested_name = text_or_empty(suggested);
                     // WebKitGTK proposes a name only; the folder is the person's download folder.
                     request.folder = text_or_empty(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
                     // The download waits for the decision (a panel's answer, later on this thread).
                     auto decide = [held = std::shared_ptr<WebKitDownload>(share(d).release(), g_object_unref)](
                                       std::optional<std::string> destination) {
                       OwnedText uri(destination ? g_filename_to_uri(destination->c_str(), nullptr, nullptr) : nullptr);
                       if (!uri) {
                         webkit_download_cancel(held.get());
                         return;
                       }
                       // The person chose this file in a Save panel, which already asked about replacing it.
                       webkit_download_set_allow_overwrite(held.get(), TRUE);
                       webkit_download_set_destination(held.get(), uri.get());
                     };
                     w->callbacks().download(request, decide);
                     return TRUE;
                   }),
                   app);
}

}  // namespace kl::platform::gtk
