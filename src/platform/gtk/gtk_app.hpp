#pragma once
// The GTK 3 + WebKitGTK 4.1 application: the event loop, the windows and their webviews,
// the app scheme and the page-to-shell command entry.
#include <map>
#include <memory>
#include <string>

#include "platform/app.hpp"

namespace kl {
class Runtime;
}

namespace kl::platform::gtk {

class EventLoop;
class GtkShellWindow;
struct WebContexts;

class GtkShellApp final : public App {
 public:
  ~GtkShellApp() override;

  // Before the first window: the handler of every request on `scheme` (run on the
  // runtime's blocking pool) and of every command call from a page, with the commands
  // that read a large body in place (none when not given).
  void set_scheme_handler(std::string scheme, SchemeHandler handler);
  void set_command_handler(CommandHandler handler, BodyInPlace in_place = nullptr);
  // Called on the event-loop thread when the last window has closed or quit() was asked,
  // just before the loop ends.
  void set_exit_listener(std::function<void()> listener);

  // Runs the event loop until quit() or the last window closes.
  int run();

  void post(std::function<void()> work) override;
  bool on_event_loop() const override;
  Result<Window*> create_window(WindowOptions options) override;
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  void file_dialog(const FileDialog& dialog, FileDialogDone done) override;
  void message_dialog(const MessageDialog& dialog, MessageDialogDone done) override;
  Status open_with_system(const std::string& url_or_path) override;
  void quit() override;
  void set_window_destroyed_listener(std::function<void(const std::string& label)> listener) override;

  // Internal to the backend.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend std::unique_ptr<GtkShellApp> make_gtk_app(int& argc, char**& argv, Runtime& runtime);
  explicit GtkShellApp(Runtime& runtime);
  std::unique_ptr<Impl> impl_;
};

// Initializes GTK on the X11 backend (window positions need it) and makes the application
// on the calling thread, which becomes the event-loop thread. None when there is no display.
// Scheme requests, command bodies and answers run on `runtime`'s pools; it outlives the
// application's event loop.
std::unique_ptr<GtkShellApp> make_gtk_app(int& argc, char**& argv, Runtime& runtime);

}  // namespace kl::platform::gtk
