#pragma once
// What the facilities need of the webview platform. src/platform/gtk implements it on
// GTK 3 and WebKitGTK 4.1; tests use the in-memory double in src/platform/fake.
// Unless a method says otherwise it is called on the event-loop thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/command.hpp"

namespace kl::platform {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point position;
  Size size;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Point position;  // physical pixels
  Size size;       // physical pixels
  double scale = 1.0;
  // What windows may cover (the monitor less panels and docks), physical pixels; empty
  // when the platform does not know it.
  Rect work_area;
};

// A request of a page on the app scheme, copied out of the toolkit's request.
struct SchemeRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string uri;     // the whole URL
  std::string path;    // the URL's path, still percent-encoded
  Headers headers;
};

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // in the order written
  std::string content_type;
  // The body: either bytes in memory or a file streamed from disk.
  Bytes body;
  std::optional<std::string> file;
  std::uint64_t file_size = 0;
  bool head_only = false;
};

// Runs on the runtime's blocking pool (never the event-loop thread); when the pool is
// full the platform answers 503 without calling it.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// Answers whether the command was known; unknown names are refused by the platform
// with "Command {} not found".
using CommandHandler = std::function<bool(CommandCall&&)>;
// Whether the command of that name reads a large raw body in place (a `BodyView`) rather
// than in a copy of its own.
using BodyInPlace = std::function<bool(std::string_view name)>;

enum class NavigationPolicy { allow, deny };

struct NewWindowRequest {
  std::string url;
  bool user_gesture = false;
  // Names this request while the new_window callback runs: a window created then with
  // the same `WindowOptions::popup_request` becomes the page's pop-up (made from the
  // opener's webview, loading the page's request, handed back to the page).
  std::uint64_t popup_request = 0;
};

struct DownloadRequest {
  std::string url;
  std::string suggested_name;
  // Where the platform proposes to save it (the person's download folder); empty when it
  // knows none.
  std::string folder;
};

struct WindowCallbacks {
  // Page finished loading (main frame), with the page's URL.
  std::function<void(const std::string& url)> page_loaded;
  // Page started loading (main frame).
  std::function<void(const std::string& url)> page_started;
  // The page's document title changed (may be empty).
  std::function<void(const std::string& title)> title_changed;
  // A navigation about to happen (WebKitGTK reports frames' navigations too and does not
  // tell them apart).
  std::function<NavigationPolicy(const std::string& url)> navigation;
  // A page asked for a new window (window.open, target=_blank). Answer true when the
  // shell opened one itself (see `NewWindowRequest::popup_request`); false denies it.
  std::function<bool(const NewWindowRequest&)> new_window;
  // A download starts: call `decide` once, on the event-loop thread, with the destination
  // path, or with none to cancel it. The download waits until then.
  std::function<void(const DownloadRequest&, std::function<void(std::optional<std::string>)> decide)> download;
  // A pop-up is about to show, the position and size its page asked for already applied.
  std::function<void()> ready_to_show;
  std::function<void()> focused;
  std::function<void()> moved_or_resized;
  std::function<void(const std::vector<std::string>& paths)> files_dropped;
  std::function<void()> destroyed;
  // The window is about to close (its close button, or close()).
  std::function<void()> close_requested;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  Size inner_size{1280, 800};  // logical units
  Size min_size{0, 0};         // logical units
  // Outer position in physical pixels, as `Window::outer_position` reads it; none lets the
  // platform place the window.
  std::optional<Point> position;
  bool center = false;
  bool maximized = false;
  bool visible = true;
  bool resizable = true;
  std::vector<std::string> init_scripts;  // main frame only, before the page's scripts
  std::string data_dir;                   // the webview's storage folder; empty: the shared default
  // The label of the window this one belongs to (kept above it, closed with it); empty for
  // none. Building fails when no such window exists.
  std::string parent;
  // Non-zero: the pop-up answering that new-window request (its `url` is not loaded; the
  // page's request is). Such a window's pages cannot call the shell.
  std::uint64_t popup_request = 0;
  WindowCallbacks callbacks;
};

// The value of a script evaluated in a page, as compact JSON text ("null" for a value JSON
// cannot hold), or why there is none (the script threw, the page went away).
using ScriptDone = std::function<void(Result<std::string>)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string url() const = 0;
  virtual void eval(const std::string& script) = 0;
  // Evaluates the script and reports its value: `done` runs once, on the event-loop thread,
  // after the script has run.
  virtual void eval_value(const std::string& script, ScriptDone done) = 0;
  virtual void navigate(const std::string& url) = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  virtual void close() = 0;  // as the close button: close_requested, then destroyed
  virtual void focus() = 0;
  virtual bool focused() const = 0;
  virtual void unminimize() = 0;

  // A request: the window system may honour it later or never.
  virtual void set_fullscreen(bool on) = 0;
  // Whether the window is full screen now, as the window system last said.
  virtual bool fullscreen() const = 0;

  // Positions and sizes in physical pixels; none when the window cannot tell (it is gone,
  // or going), never a made-up 0,0 that would be taken for a place.
  virtual std::optional<Point> outer_position() const = 0;
  virtual std::optional<Size> outer_size() const = 0;
  virtual std::optional<Size> inner_size() const = 0;
  virtual std::optional<double> scale_factor() const = 0;
  virtual bool maximized() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual void set_inner_size(Size size) = 0;
  virtual void set_outer_position(Point p) = 0;
  virtual void center() = 0;
  virtual void maximize() = 0;

  // The desktop's badge for this window (launcher entry count); empty clears it.
  virtual void set_badge(const std::string& label) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  std::vector<std::string> patterns;    // the same as case-blind globs, "*.[dD][wW][gG]"
};

struct FileDialog {
  enum class Kind { open, open_multiple, save, folder };
  Kind kind = Kind::open;
  std::string title;
  std::string folder;  // starting folder, empty for the platform's choice
  std::string file_name;
  std::vector<FileFilter> filters;
  std::string parent;  // label of the window the panel belongs to
};

struct MessageDialog {
  enum class Kind { info, warning, error };
  enum class Buttons { ok, ok_cancel, yes_no };
  Kind kind = Kind::info;
  Buttons buttons = Buttons::ok;
  // Buttons named by the caller, in this order, in place of `buttons`: the answer is true
  // only for the first of them; another, or closing the panel, answers false.
  std::vector<std::string> named;
  std::string title;
  std::string message;
  std::string parent;
};

using FileDialogDone = std::function<void(Result<std::vector<std::string>>)>;
using MessageDialogDone = std::function<void(Result<bool>)>;

class App {
 public:
  virtual ~App() = default;

  // Any thread: run work on the event-loop thread, in posting order.
  virtual void post(std::function<void()> work) = 0;
  // Any thread: whether the caller is the event-loop thread.
  virtual bool on_event_loop() const = 0;
  // Any thread: run on the event-loop thread and wait for it (runs at once on it).
  void run_sync(const std::function<void()>& work);

  virtual Result<Window*> create_window(WindowOptions options) = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;

  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // Any thread: shows a panel and returns at once; nothing waits while it is open. `done`
  // is called once, on the event-loop thread: with the chosen paths (empty when the person
  // cancelled, or when quitting closed the panel), or with the reason no panel could be shown.
  virtual void file_dialog(const FileDialog& dialog, FileDialogDone done) = 0;
  // The same for a message: true for OK or Yes (or the first named button).
  virtual void message_dialog(const MessageDialog& dialog, MessageDialogDone done) = 0;

  // Any thread: hand a URL or path to the system's default application.
  virtual Status open_with_system(const std::string& url_or_path) = 0;

  virtual void quit() = 0;

  // One listener for the destruction of every window the platform holds, whatever made it
  // (shell windows, pop-ups, helper windows): called on the event-loop thread with the
  // label, after the window's own `destroyed` callback, once the window is gone. Set once,
  // before the first window.
  virtual void set_window_destroyed_listener(std::function<void(const std::string& label)> listener) { (void)listener; }
};

}  // namespace kl::platform
