#pragma once
// Internals shared by the backend's files; nothing outside src/platform/gtk includes it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/byte_budget.hpp"
#include "base/runtime.hpp"

#include "platform/gtk/event_loop.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/gtk/owned.hpp"

namespace kl::platform::gtk {

// The app scheme's origin: only its documents get the command entry.
inline constexpr std::string_view app_origin = "korvelin://localhost/";

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkShellApp& app, WindowOptions options, GtkWindow* window, WebKitWebView* view);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  std::string title() const override;
  void set_title(const std::string& title) override;
  std::string url() const override;
  void eval(const std::string& script) override;
  void eval_value(const std::string& script, ScriptDone done) override;
  void navigate(const std::string& url) override;
  void show() override;
  void hide() override;
  bool visible() const override;
  void close() override;
  void focus() override;
  bool focused() const override;
  void unminimize() override;
  void set_fullscreen(bool on) override;
  bool fullscreen() const override { return fullscreen_; }
  std::optional<Point> outer_position() const override;
  std::optional<Size> outer_size() const override;
  std::optional<Size> inner_size() const override;
  std::optional<double> scale_factor() const override;
  bool maximized() const override { return maximized_; }
  std::optional<Monitor> current_monitor() const override;
  void set_inner_size(Size size) override;
  void set_outer_position(Point p) override;
  void center() override;
  void maximize() override;
  void set_badge(const std::string& label) override;

  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }
  const WindowCallbacks& callbacks() const { return callbacks_; }
  // Whether its pages may call the shell: every window but a page's pop-ups.
  bool bridged() const { return bridged_; }
  bool popup() const { return popup_; }

 private:
  void connect_signals();
  std::optional<GdkRectangle> frame() const;
  // GTK's whole-number scale of the window, 1 when it cannot tell.
  int scale() const;
  GtkShellApp& app_;
  std::string label_;
  GtkWindow* window_;    // owned by GTK's toplevel list until close() destroys it
  WebKitWebView* view_;  // owned by window_
  WindowCallbacks callbacks_;
  bool bridged_;
  bool popup_;
  bool fullscreen_ = false;
  bool maximized_ = false;
  // WebKit asks for a drag's data as soon as the drag enters the view, drop or not: the
  // paths wait here for the drop of that same drag (or a drop waits for its data).
  void* drag_context_ = nullptr;
  std::vector<std::string> drag_paths_;
  bool dropping_ = false;
  bool focused_ = false;
  friend struct WindowSignals;
};

// Raw bodies and answers of page calls in memory or shared memory at once. One call of
// any size the entry accepts still passes when it is alone.
inline constexpr ByteBudget::Limits bytes_in_flight{256u << 20, 512u << 20};

// The bound above; a test build takes a smaller one from KL_TEST_BYTES_IN_FLIGHT_MIB, so a
// memory test can tell a bounded shell from an unbounded one by a wide margin.
ByteBudget::Limits bytes_in_flight_limits();

// Panels on screen at once, of all windows. They hold no thread while open (their answer
// continues the work), so the bound is only against a page that opens them without end;
// pages that ask for consent many times at once still get a panel each.
inline constexpr std::size_t max_open_panels = 64;

struct GtkShellApp::Impl {
  explicit Impl(Runtime& r) : runtime(r) {}
  Runtime& runtime;
  std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
  std::shared_ptr<ByteBudget> budget = ByteBudget::make(bytes_in_flight_limits());
  // The open panels, each with how to close it answered as cancelled (quitting does).
  std::map<std::uint64_t, std::function<void()>> panels;
  std::uint64_t next_panel = 1;
  std::map<std::string, std::unique_ptr<GtkShellWindow>, std::less<>> windows;
  std::string scheme;
  SchemeHandler scheme_handler;
  CommandHandler command_handler;
  BodyInPlace body_in_place;
  std::function<void()> exit_listener;
  std::function<void(const std::string& label)> destroyed_listener;
  // One web context per webview data folder ("" for the shared default).
  std::map<std::string, Owned<WebKitWebContext>> contexts;
  // The page request a new pop-up answers while its create callback runs.
  std::uint64_t popup_request = 0;
  WebKitWebView* popup_opener = nullptr;
  GtkShellWindow* popup_made = nullptr;
  bool running = false;

  WebKitWebContext* context_for(GtkShellApp& app, const std::string& data_dir);
  GtkShellWindow* window_of(WebKitWebView* view);
  void window_destroyed(GtkShellApp& app, GtkShellWindow* w);
};

// A monitor's whole area in physical pixels.
Monitor monitor_of(GdkMonitor* monitor);
// scheme.cpp
void register_app_scheme(GtkShellApp& app, WebKitWebContext* context);
// command_channel.cpp
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer app);
// The window's page and its web process are gone: its large answers on their way to it
// count as bytes in flight no more.
void forget_answers_of(const std::string& window);
// The view's web process is gone: its call ring ends, and the shared memory the ring held
// for it goes back to the kernel, whatever the dead page never gave back.
void end_ring_of(WebKitWebView* view);
// downloads, in window.cpp
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer app);

}  // namespace kl::platform::gtk
