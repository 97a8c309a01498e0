#pragma once
// The in-memory double of the platform for headless tests: windows remember what was done
// to them, and the event loop is the test's own thread (posted work runs on drain()).
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "platform/app.hpp"

namespace kl::platform::fake {

class FakeWindow final : public kl::platform::Window {
 public:
  explicit FakeWindow(kl::platform::WindowOptions o) : options(std::move(o)) {
    size = options.inner_size;
    if (options.position) position = *options.position;
    is_maximized = options.maximized;
  }
  const std::string& label() const override { return options.label; }
  std::string title() const override { return options.title; }
  void set_title(const std::string& t) override { options.title = t; }
  std::string url() const override { return options.url; }
  void eval(const std::string& script) override { scripts.push_back(script); }
  // The page's answer is `page`'s, on the event loop (drain()); without one the script is
  // only recorded and gives null.
  void eval_value(const std::string& script, kl::platform::ScriptDone done) override {
    scripts.push_back(script);
    if (page) return page(script, std::move(done));
    done(std::string("null"));
  }
  void navigate(const std::string& u) override { options.url = u; }
  void show() override { shown = true; }
  void hide() override { shown = false; }
  bool visible() const override { return shown; }
  void close() override {
    closed = true;
    if (on_close) on_close(*this);
  }
  void focus() override { is_focused = true; }
  bool focused() const override { return is_focused; }
  void unminimize() override { unminimized = true; }
  // A window system that may ignore the request, as one without a window manager does.
  void set_fullscreen(bool on) override {
    ++fullscreen_requests;
    if (honours_fullscreen) is_fullscreen = on;
  }
  bool fullscreen() const override { return is_fullscreen; }
  std::optional<kl::platform::Point> outer_position() const override {
    if (position_unreadable) return std::nullopt;
    return position;
  }
  std::optional<kl::platform::Size> outer_size() const override {
    if (size_unreadable) return std::nullopt;
    return size;
  }
  std::optional<kl::platform::Size> inner_size() const override {
    if (size_unreadable) return std::nullopt;
    return size;
  }
  std::optional<double> scale_factor() const override {
    if (scale_unreadable) return std::nullopt;
    return scale;
  }
  bool maximized() const override { return is_maximized; }
  std::optional<kl::platform::Monitor> current_monitor() const override { return monitor; }
  void set_inner_size(kl::platform::Size s) override { size = s; }
  void set_outer_position(kl::platform::Point p) override { position = p; }
  void center() override { centred = true; }
  void maximize() override { is_maximized = true; }
  void set_badge(const std::string& b) override { badge = b; }

  kl::platform::WindowOptions options;
  std::vector<std::string> scripts;
  std::function<void(const std::string& script, kl::platform::ScriptDone done)> page;
  kl::platform::Point position;
  kl::platform::Size size;
  double scale = 1.0;
  std::optional<kl::platform::Monitor> monitor;  // the monitor showing it; none: cannot be told
  bool shown = true, closed = false, is_focused = false, unminimized = false;
  bool is_fullscreen = false, is_maximized = false, centred = false, honours_fullscreen = true;
  // A window system that cannot answer, as for a window on its way out.
  bool position_unreadable = false, size_unreadable = false, scale_unreadable = false;
  int fullscreen_requests = 0;
  std::string badge;
  // What a test wants to see at the moment the window is asked to close.
  std::function<void(FakeWindow&)> on_close;
};

class FakeApp final : public kl::platform::App {
 public:
  FakeApp() : loop_thread_(std::this_thread::get_id()) {}

  void post(std::function<void()> work) override {
    std::lock_guard g(m_);
    posted_.push_back(std::move(work));
  }
  bool on_event_loop() const override { return std::this_thread::get_id() == loop_thread_; }
  // Runs what other threads posted, as the event loop would, marked as it.
  void drain() {
    kl::ThreadMark loop(kl::ThreadRole::event_loop);
    for (;;) {
      std::function<void()> w;
      {
        std::lock_guard g(m_);
        if (posted_.empty()) return;
        w = std::move(posted_.front());
        posted_.pop_front();
      }
      w();
    }
  }
  kl::Result<kl::platform::Window*> create_window(kl::platform::WindowOptions options) override {
    if (fail_create) return kl::fail("no display");
    if (!options.parent.empty() && !window(options.parent))
      return kl::fail("no window labelled " + options.parent + " to be the parent");
    auto label = options.label;
    auto w = std::make_unique<FakeWindow>(std::move(options));
    auto* raw = w.get();
    windows_[label] = std::move(w);
    return static_cast<kl::platform::Window*>(raw);
  }
  kl::platform::Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  FakeWindow* fake(std::string_view label) { return static_cast<FakeWindow*>(window(label)); }
  std::vector<kl::platform::Window*> windows() override {
    std::vector<kl::platform::Window*> out;
    for (auto& [k, w] : windows_) out.push_back(w.get());
    return out;
  }
  void remove_window(const std::string& label) { windows_.erase(label); }
  // The window goes as the real platform lets it go: out of the table, its own callback,
  // then the application-wide listener.
  void destroy(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto gone = std::move(it->second);
    windows_.erase(it);
    if (gone->options.callbacks.destroyed) gone->options.callbacks.destroyed();
    if (destroyed_listener_) destroyed_listener_(label);
  }
  void set_window_destroyed_listener(std::function<void(const std::string&)> listener) override {
    destroyed_listener_ = std::move(listener);
  }
  std::vector<kl::platform::Monitor> monitors() const override { return monitor_list; }
  std::optional<kl::platform::Monitor> primary_monitor() const override {
    if (monitor_list.empty()) return std::nullopt;
    return monitor_list.front();
  }
  // Panels answer on the event loop, as the real ones do: on drain().
  void file_dialog(const kl::platform::FileDialog& d, kl::platform::FileDialogDone done) override {
    dialogs.push_back(d);
    post([done = std::move(done), answer = dialog_answer] { done(answer); });
  }
  // Any thread; answers on drain(): the next scripted answer, else `message_answer`. With
  // `hold_messages` set the panel stays open, nobody answering, until `answer_held`.
  void message_dialog(const kl::platform::MessageDialog& d, kl::platform::MessageDialogDone done) override {
    bool answer = message_answer;
    {
      std::lock_guard g(m_);
      messages.push_back(d);
      if (hold_messages) {
        held_.push_back({d, std::move(done)});
        return;
      }
      if (!message_answers.empty()) {
        answer = message_answers.front();
        message_answers.pop_front();
      }
    }
    post([done = std::move(done), answer] { done(answer); });
  }
  std::vector<kl::platform::MessageDialog> shown_messages() {
    std::lock_guard g(m_);
    return messages;
  }
  // The panels held open so far, in the order they were shown (answered ones too).
  std::vector<kl::platform::MessageDialog> held_messages() {
    std::lock_guard g(m_);
    std::vector<kl::platform::MessageDialog> out;
    for (const auto& h : held_) out.push_back(h.dialog);
    return out;
  }
  // Answers the held panel `index` on drain(), once.
  void answer_held(std::size_t index, bool answer) {
    kl::platform::MessageDialogDone done;
    {
      std::lock_guard g(m_);
      done = std::move(held_.at(index).done);
    }
    if (done) post([done = std::move(done), answer] { done(answer); });
  }
  void script_messages(std::deque<bool> answers) {
    std::lock_guard g(m_);
    message_answers = std::move(answers);
  }
  kl::Status open_with_system(const std::string& url) override {
    opened.push_back(url);
    if (opener_error.empty()) return kl::ok_status();
    return kl::fail(opener_error);
  }
  void quit() override { quit_asked = true; }

  // One 1920 x 1080 screen with a 40-pixel panel at the top.
  std::vector<kl::platform::Monitor> monitor_list{{"screen", {0, 0}, {1920, 1080}, 1.0, {{0, 40}, {1920, 1040}}}};
  std::vector<kl::platform::FileDialog> dialogs;
  std::vector<std::string> dialog_answer;
  bool message_answer = true;
  std::atomic<bool> hold_messages{false};
  std::vector<std::string> opened;
  std::string opener_error;
  bool fail_create = false;
  bool quit_asked = false;

 private:
  std::thread::id loop_thread_;
  std::mutex m_;
  std::deque<std::function<void()>> posted_;
  std::vector<kl::platform::MessageDialog> messages;
  std::deque<bool> message_answers;
  struct Held {
    kl::platform::MessageDialog dialog;
    kl::platform::MessageDialogDone done;
  };
  std::vector<Held> held_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  std::function<void(const std::string&)> destroyed_listener_;
};

}  // namespace kl::platform::fake
