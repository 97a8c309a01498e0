#pragma once
// What a destroyed window leaves behind: devices it read, live transports and sessions,
// the render node it advertised and render transports. Each facility that keeps such
// things adds its release step when setup makes its state; a state that is not made has
// no step. The steps run in the order they were added, once per destroyed window of any
// kind, on the event-loop thread.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kl {

class WindowCleanup {
 public:
  using Step = std::function<void(const std::string& label)>;
  // Device tables (HID, then MIDI), live transports, the live session, the render node,
  // render transports: six at most.
  static constexpr std::size_t max_steps = 6;

  // Setup only, before the first window. False past the bound.
  bool add(Step step);
  void on_window_destroyed(const std::string& label) const;

 private:
  std::vector<Step> steps_;
};

}  // namespace kl
