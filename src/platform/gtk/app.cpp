/*
 * Starts GTK, runs its main loop and builds the shell's windows, each a GTK toplevel around a
 * WebKit view, along with native panels, monitor queries and opening things with the system.
 * make_gtk_app comes first; handlers and listeners are then stored in the shared Impl, and run()
 * blocks until quit(). Windows are found by label in Impl's map and take their web context from a
 * cache keyed by data folder, except a pop-up, which is tied to its opener's view. Dialog calls
 * post work to the event loop, which checks for room, shows a Panel and passes the answer to a
 * callback.
 */
#include <gio/gio.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <type_traits>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "kl/build_config.hpp"
#include "platform/gtk/backend.hpp"
#include "webext/wire.hpp"

namespace kl::platform::gtk {

namespace {

// Follows the kernel's link to the running binary, so the result depends neither on argv[0] nor on
// the working directory. A link that cannot be read gives an empty path, not an exception.
std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe.parent_path();
}

// The folder of our web-process extension: beside the program in a build tree, under
// lib/korvelin-studio in an installed layout.
std::string extension_dir() {
  auto here = program_dir();
  // For a program in /opt/x/bin this tries /opt/x/bin/webext, then
  // /opt/x/lib/korvelin-studio/webext. The first folder that holds the library wins, so a build
  // tree uses its own extension even when another is installed.
  for (const auto& dir : {here / "webext", here.parent_path() / "lib" / "korvelin-studio" / "webext"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir / "libklwebext.so", ec)) return dir.string();
  }
  // The folder fixed at build time is the last resort and is returned without looking whether the
  // library is there.
  return KL_WEBEXT_INSTALL_DIR;
}

// An unset variable and an empty one both mean no prelude. The caller checks for a test build
// before asking.
std::optional<std::string> test_prelude() {
  const char* path = std::getenv("KL_TEST_PRELUDE");
  if (!path || !*path) return std::nullopt;
  return read_file_text(path);
}

}  // namespace

// Outside test builds the environment is not even read. Impl's budget and the value handed to the
// web extension both come from here, so the two sides work from the same numbers.
ByteBudget::Limits bytes_in_flight_limits() {
  if (!kl::build::test_build) return bytes_in_flight;
  const char* text = std::getenv("KL_TEST_BYTES_IN_FLIGHT_MIB");
  if (!text || !*text) return bytes_in_flight;
  char* end = nullptr;
  const unsigned long mib = std::strtoul(text, &end, 10);
  // Text with a tail such as "64M", zero, and values above 4096 keep the default. So does "-1",
  // which strtoul wraps round to a huge number.
  if (*end || mib == 0 || mib > 4096) return bytes_in_flight;
  // Keeps the default's ratio of one to two: 64 gives 64 MiB for the first limit and, shifted by
  // one bit more, 128 MiB for the second.
  return {std::uint64_t{mib} << 20, std::uint64_t{mib} << 21};
}

namespace {

// An unknown label gives null, and the dialog then opens without a parent. The downcast holds
// because the window map stores GtkShellWindow objects only.
GtkWindow* parent_window(GtkShellApp& app, const std::string& label) {
  auto* w = static_cast<GtkShellWindow*>(app.window(label));
  return w ? w->gtk_window() : nullptr;
}

// One panel on screen, answered once: by its response signal, or as cancelled when
// quitting closes it. Panels never run a loop of their own, so quitting always ends the
// program and no thread waits while one is open.
template <class Widget, class Outcome>
class Panel {
 public:
  using Done = std::function<void(Outcome)>;
  using Read = Outcome (*)(Widget*, int response);

  // Takes over `widget`; `read` turns its response into the answer.
  static void show(GtkShellApp& app, Owned<Widget> widget, Read read, Outcome cancelled, Done done) {
    auto& impl = app.impl();
    // The panel owns itself: the map entry and the signal hold plain pointers to it, and end() is
    // what frees it.
    auto* panel = new Panel(app, impl.next_panel++, std::move(widget), read, std::move(done));
    // Registered before it is shown, so that quit() can close it from the first moment and
    // room_for_panel counts it.
    impl.panels.emplace(panel->id_, [panel, cancelled] { panel->end(cancelled); });
    g_signal_connect(panel->widget_.get(), "response", G_CALLBACK(on_response), panel);
    // The native chooser is a GtkNativeDialog and not a GtkWidget, so showing and destroying it
    // need calls of their own.
    if constexpr (std::is_same_v<Widget, GtkFileChooserNative>)
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel->widget_.get()));
    else
      gtk_widget_show(GTK_WIDGET(panel->widget_.get()));
  }

 private:
  Panel(GtkShellApp& app, std::uint64_t id, Owned<Widget> widget, Read read, Done done)
      : app_(app), id_(id), widget_(std::move(widget)), read_(read), done_(std::move(done)) {}

  static void on_response(Widget* widget, int response, gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    // The answer is read before end() destroys the widget, since the chosen file names live in it.
    // Closing the dialog from its title bar arrives here as a response too.
    panel->end(panel->read_(widget, response));
  }

  // Frees the panel on return, so nothing may touch it after this call. Both ways of finishing
  // come through here, and whichever is first removes the other: the map entry goes and the signal
  // is disconnected.
  void end(Outcome outcome) {
    std::unique_ptr<Panel> self(this);
    app_.impl().panels.erase(id_);
    g_signal_handlers_disconnect_by_data(widget_.get(), this);
    if constexpr (std::is_same_v<Widget, GtkFileChooserNative>)
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(widget_.get()));
    else
      gtk_widget_destroy(GTK_WIDGET(widget_.get()));
    // Called last, with the panel out of the map and off the screen, so a callback that opens
    // another panel does not find this one still counted against the limit.
    done_(std::move(outcome));
  }

  GtkShellApp& app_;
  std::uint64_t id_;
  // A reference of the panel's own, which keeps the pointer valid through end() even after GTK
  // lets go of the widget.
  Owned<Widget> widget_;
  Read read_;
  Done done_;
};

// Any response but accept gives an empty list, which is a success and the same value as the
// cancelled answer.
Result<std::vector<std::string>> chosen_files(GtkFileChooserNative* chooser, int response) {
  std::vector<std::string> paths;
  if (response != GTK_RESPONSE_ACCEPT) return paths;
  // GTK hands over both the list and its strings: each string is freed once copied, the list nodes
  // after the loop.
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
  for (GSList* l = files; l; l = l->next) {
    paths.emplace_back(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  return paths;
}

// Cancel, No and a closed dialog all count as false. Named buttons fit in because message_dialog
// gives the first of them the OK response.
Result<bool> message_answer(GtkMessageDialog*, int response) {
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

// Whether another panel may open now; answers `done` itself when not.
template <class Outcome>
bool room_for_panel(GtkShellApp& app, const std::function<void(Outcome)>& done, Outcome cancelled) {
  auto& impl = app.impl();
  // Quitting (or not yet running): there is nobody to ask.
  if (!impl.running) {
    done(std::move(cancelled));
    return false;
  }
  // With a limit of 64, a panel asked for while 63 are open still appears and the next is refused.
  // That refusal is an error, so the caller can tell it from a user who cancelled.
  if (impl.panels.size() >= max_open_panels) {
    done(fail("busy: too many panels are open"));
    return false;
  }
  return true;
}

}  // namespace

// Returns a borrowed pointer; the map keeps the context. Windows with the same data_dir share one
// context, and the empty string is a key like the others, so windows without a folder share theirs
// too.
WebKitWebContext* GtkShellApp::Impl::context_for(GtkShellApp& app, const std::string& data_dir) {
  auto it = contexts.find(data_dir);
  if (it != contexts.end()) return it->second.get();
  Owned<WebKitWebContext> context;
  if (data_dir.empty()) {
    context = adopt(webkit_web_context_new());
  } else {
    auto cache = (std::filesystem::path(data_dir) / "cache").string();
    // Site data goes into data_dir itself and the cache into a folder below it: /d gives /d/cache.
    auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache.c_str(), nullptr));
    context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  }
  // The folder and the start-up value must be set before this context starts a web process,
  // because that is when WebKit loads the extension and passes the value on. The caller creates
  // its view only after this returns.
  webkit_web_context_set_web_extensions_directory(context.get(), extension_dir().c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context.get(), g_variant_new(wire::extension_data_signature, guint64(bytes_in_flight_limits().per_owner)));
  register_app_scheme(app, context.get());
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), &app);
  // Taken before the move below, which leaves the local owner empty.
  auto* raw = context.get();
  contexts.emplace(data_dir, std::move(context));
  return raw;
}

// Gives null once window_destroyed has taken the window out of the map, so a late message from its
// view is matched to no window.
GtkShellWindow* GtkShellApp::Impl::window_of(WebKitWebView* view) {
  for (auto& [label, w] : windows)
    if (w->view() == view) return w.get();
  return nullptr;
}

void GtkShellApp::Impl::window_destroyed(GtkShellApp& app, GtkShellWindow* w) {
  auto it = windows.find(w->label());
  // The label may be gone already or belong to a newer window; comparing the pointers keeps a late
  // or repeated call from removing the wrong one.
  if (it == windows.end() || it->second.get() != w) return;
  // Freed after the signal that is running now has returned.
  std::shared_ptr<GtkShellWindow> gone(std::move(it->second));
  // Removed before the callbacks run, so they see the label as free and may create a window under
  // it again.
  windows.erase(it);
  if (gone->callbacks().destroyed) gone->callbacks().destroyed();
  if (destroyed_listener) destroyed_listener(gone->label());
  // The empty task only holds the last reference until the loop's next work. The window sits in a
  // shared pointer because a std::function must be copyable.
  loop->post([gone] {});
  // Checked after the callbacks: if one of them opened a replacement window, the program keeps
  // running.
  if (windows.empty() && running) app.quit();
}

void GtkShellApp::set_window_destroyed_listener(std::function<void(const std::string& label)> listener) {
  impl_->destroyed_listener = std::move(listener);
}

GtkShellApp::GtkShellApp(Runtime& runtime) : impl_(std::make_unique<Impl>(runtime)) {}

// The windows are cleared by hand because Impl declares its contexts and listeners after them;
// left to the members' reverse order, those would be destroyed while windows still existed.
GtkShellApp::~GtkShellApp() {
  impl_->loop->close();
  impl_->windows.clear();
}

// The backend must be chosen before GTK opens the display. GTK removes the options it understands
// from argc and argv, hence the references. Without a usable display the result is null, and the
// process is not ended.
std::unique_ptr<GtkShellApp> make_gtk_app(int& argc, char**& argv, Runtime& runtime) {
  // Window positions can be read and set only on X11; Wayland hides them from clients.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  return std::unique_ptr<GtkShellApp>(new GtkShellApp(runtime));
}

// The app scheme is registered on a context once, when context_for makes it, so call this before
// creating the first window.
void GtkShellApp::set_scheme_handler(std::string scheme, SchemeHandler handler) {
  impl_->scheme = std::move(scheme);
  impl_->scheme_handler = std::move(handler);
}
// The handler is looked up at each call, and without one a page's call is answered as command not
// found. `in_place` is asked by command name whether a large body may be read where it lies in the
// ring's memory rather than copied out first.
void GtkShellApp::set_command_handler(CommandHandler handler, BodyInPlace in_place) {
  impl_->command_handler = std::move(handler);
  impl_->body_in_place = std::move(in_place);
}
void GtkShellApp::set_exit_listener(std::function<void()> listener) { impl_->exit_listener = std::move(listener); }

// Blocks until quit(). The running flag is set first because quit() does nothing without it and
// panels are refused as cancelled. The mark labels this thread as the event loop for as long as
// the function lasts.
int GtkShellApp::run() {
  impl_->running = true;
  ThreadMark loop(ThreadRole::event_loop);
  gtk_main();
  impl_->running = false;
  return 0;
}

void GtkShellApp::post(std::function<void()> work) { impl_->loop->post(std::move(work)); }
bool GtkShellApp::on_event_loop() const { return impl_->loop->on_loop(); }

// The label, parent and pop-up checks come before any GTK object is made, so a refused call leaves
// nothing to undo. The returned pointer is borrowed from the window map.
Result<Window*> GtkShellApp::create_window(WindowOptions options) {
  if (impl_->windows.count(options.label)) return fail("a window labelled " + options.label + " already exists");
  GtkShellWindow* parent = nullptr;
  if (!options.parent.empty()) {
    auto found = impl_->windows.find(options.parent);
    if (found == impl_->windows.end()) return fail("no window labelled " + options.parent + " to be the parent");
    parent = found->second.get();
  }
  const bool popup = options.popup_request != 0;
  // Zero means an ordinary window. Other values must match the request being answered right now,
  // so a pop-up attempted after its create callback has ended fails here.
  if (popup && options.popup_request != impl_->popup_request) return fail("the pop-up request is over");

  auto content = adopt(webkit_user_content_manager_new());
  // Test builds: the end-to-end harness may put a script of its own before all others.
  if (kl::build::test_build && !popup)
    if (auto prelude = test_prelude()) options.init_scripts.insert(options.init_scripts.begin(), *prelude);
  for (const auto& source : options.init_scripts) {
    // The scripts run in list order before the page's own, in the top frame only; the two nulls
    // mean no filtering by address.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    // The manager took its own reference when the script was added, so ours is dropped.
    webkit_user_script_unref(script);
  }
  GtkWidget* view_widget;
  if (popup) {
    // Made from the opener's own view so the page's window.open gets this window back.
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl_->popup_opener,
                                          "user-content-manager", content.get(), nullptr));
  } else {
    view_widget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context_for(*this, options.data_dir),
                                "user-content-manager", content.get(), nullptr));
  }
  auto* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Without this, WebKit blocks a window.open that does not come from a user's click or key press.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Test builds let the end-to-end harness read what pages log.
  if (kl::build::test_build) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, options.title.c_str());
  // Raised to at least 1 because GTK reads -1 as no default size at all.
  gtk_window_set_default_size(window, std::max(1, options.inner_size.width), std::max(1, options.inner_size.height));
  if (options.min_size.width > 0 || options.min_size.height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_size.width;
    hints.min_height = options.min_size.height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, options.resizable);
  if (parent) {
    gtk_window_set_transient_for(window, parent->gtk_window());
    // Destroying the parent destroys this window as well.
    gtk_window_set_destroy_with_parent(window, TRUE);
  }
  if (options.position) {
    // Positions are physical pixels, GTK's are logical. Not yet on screen, the window
    // reports the scale of the display's first monitor, which on X11 is every monitor's.
    int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    // At scale 2 a position of 2560,400 becomes 1280,200. The division drops the remainder, so odd
    // pixels are lost.
    gtk_window_move(window, options.position->x / s, options.position->y / s);
  } else if (options.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (options.maximized) gtk_window_maximize(window);
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  // Copied out now, because `options` is moved into the window object below.
  const std::string url = options.url;
  const bool visible = options.visible;
  const std::string label = options.label;
  auto w = std::make_unique<GtkShellWindow>(*this, std::move(options), window, view);
  GtkShellWindow* raw = w.get();
  impl_->windows.emplace(label, std::move(w));
  if (popup) {
    // The extension hears of the pop-up before its first document: that message and the
    // pop-up's load travel the same connection to the opener's web process, in order.
    webkit_web_context_send_message_to_all_extensions(
        webkit_web_view_get_context(view),
        webkit_user_message_new(wire::popup_message, g_variant_new("(t)", webkit_web_view_get_page_id(view))));
    // WebKit loads the page's request into it and says when it is ready to show.
    impl_->popup_made = raw;
    return static_cast<Window*>(raw);
  }
  if (visible) gtk_widget_show_all(GTK_WIDGET(window));
  // The first load starts the web process, which takes a few hundred milliseconds: begun
  // from the loop, it lets the caller finish (the hub's setup) while that happens.
  impl_->loop->post([this, label, url] {
    // Looked up again by label, not kept as a pointer: the window may have been closed before this
    // work runs.
    if (auto* w = this->window(label)) w->navigate(url);
  });
  return static_cast<Window*>(raw);
}

// The map's transparent comparison finds a string_view without building a string. The pointer is
// good only until that window is destroyed.
Window* GtkShellApp::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

// In label order, not order of creation, as the map is sorted.
std::vector<Window*> GtkShellApp::windows() {
  std::vector<Window*> out;
  for (auto& [label, w] : impl_->windows) out.push_back(w.get());
  return out;
}

std::vector<Monitor> GtkShellApp::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<Monitor> GtkShellApp::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without RandR's primary output (Xvfb among them) name none: the first counts.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

// Returns at once, since the work is posted with its own copy of `dialog`. `done` is answered
// later on the event loop, by room_for_panel when no panel may open and otherwise by the Panel.
void GtkShellApp::file_dialog(const FileDialog& dialog, FileDialogDone done) {
  post([this, dialog, done = std::move(done)] {
    using Outcome = Result<std::vector<std::string>>;
    const Outcome cancelled = std::vector<std::string>{};
    if (!room_for_panel<Outcome>(*this, done, cancelled)) return;
    // Opening one file and opening several share this action; only the select-multiple setting
    // further down tells them apart.
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (dialog.kind == FileDialog::Kind::save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    if (dialog.kind == FileDialog::Kind::folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    auto chooser = adopt(gtk_file_chooser_native_new(dialog.title.c_str(), parent_window(*this, dialog.parent), action,
                                                     nullptr, nullptr));
    auto* fc = GTK_FILE_CHOOSER(chooser.get());
    gtk_file_chooser_set_select_multiple(fc, dialog.kind == FileDialog::Kind::open_multiple);
    if (dialog.kind == FileDialog::Kind::save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!dialog.folder.empty()) gtk_file_chooser_set_current_folder(fc, dialog.folder.c_str());
    // GTK accepts a suggested name only when saving, so it is passed over for the other kinds.
    if (!dialog.file_name.empty() && dialog.kind == FileDialog::Kind::save)
      gtk_file_chooser_set_current_name(fc, dialog.file_name.c_str());
    for (const auto& f : dialog.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Patterns win, and extensions are used only when there are none. An extension is given
      // without its dot: "png" becomes "*.png".
      if (!f.patterns.empty())
        for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      else
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      // The chooser takes over the new filter's floating reference, so there is nothing to free.
      gtk_file_chooser_add_filter(fc, filter);
    }
    Panel<GtkFileChooserNative, Outcome>::show(*this, std::move(chooser), chosen_files, cancelled, done);
  });
}

void GtkShellApp::message_dialog(const MessageDialog& dialog, MessageDialogDone done) {
  post([this, dialog, done = std::move(done)] {
    using Outcome = Result<bool>;
    // Cancelled is a plain false, the same answer as No or Cancel.
    const Outcome cancelled = false;
    if (!room_for_panel<Outcome>(*this, done, cancelled)) return;
    GtkMessageType type = dialog.kind == MessageDialog::Kind::error     ? GTK_MESSAGE_ERROR
                          : dialog.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                                                                        : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = dialog.buttons == MessageDialog::Buttons::ok       ? GTK_BUTTONS_OK
                             : dialog.buttons == MessageDialog::Buttons::yes_no ? GTK_BUTTONS_YES_NO
                                                                                : GTK_BUTTONS_OK_CANCEL;
    // Named buttons replace the standard set entirely; both together would show two rows of
    // choices.
    if (!dialog.named.empty()) buttons = GTK_BUTTONS_NONE;
    // The message goes in through "%s", so a percent sign in it is shown as text and not read as a
    // format.
    GtkWidget* d = gtk_message_dialog_new(parent_window(*this, dialog.parent), GTK_DIALOG_MODAL, type, buttons, "%s",
                                          dialog.message.c_str());
    // The first name means yes and each later one means no: with "Delete" and "Keep", only Delete
    // answers true.
    for (std::size_t i = 0; i < dialog.named.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(d), dialog.named[i].c_str(), i == 0 ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    // A question with named buttons asks for consent: Enter alone never gives it.
    if (dialog.named.size() > 1) gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
    // A toplevel belongs to GTK's list of windows; the panel holds a reference of its own.
    Panel<GtkMessageDialog, Outcome>::show(*this, share(GTK_MESSAGE_DIALOG(d)), message_answer, cancelled, done);
  });
}

Status GtkShellApp::open_with_system(const std::string& url_or_path) {
  std::string uri = url_or_path;
  if (!url_or_path.empty() && url_or_path.front() == '/') {
    OwnedText u(g_filename_to_uri(url_or_path.c_str(), nullptr, nullptr));
    if (!u) return fail("invalid path");
    uri = u.get();
  }
  GError* raw = nullptr;
  // Success means that a handler was launched, not that it managed to open the target.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    OwnedError error(raw);
    return fail(error ? error->message : "cannot open");
  }
  return ok_status();
}

void GtkShellApp::quit() {
  if (!impl_->running) return;
  // Cleared before anything else is called: a listener or panel callback that calls quit() again
  // returns at once, and one that asks for a new panel is answered as cancelled.
  impl_->running = false;
  if (impl_->exit_listener) impl_->exit_listener();
  // Open panels are answered as cancelled before the loop ends, so their pages hear it.
  auto open = std::move(impl_->panels);
  // A moved-from map has no guaranteed content, so it is emptied explicitly. Each close() below
  // erases its id from this map and not from `open`, so the loop's iterator and the function being
  // run both stay valid.
  impl_->panels.clear();
  for (auto& [id, close] : open) close();
  // Only asks gtk_main to return; that happens once the current callback has unwound, and run()
  // then goes on.
  gtk_main_quit();
}

}  // namespace kl::platform::gtk
