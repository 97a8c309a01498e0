/*
 * Collects release steps up to a bound, then hands each a destroyed window's label.
 */
#include "windows/window_cleanup.hpp"

namespace kl {

bool WindowCleanup::add(Step step) {
  if (steps_.size() >= max_steps) return false;
  steps_.push_back(std::move(step));
  return true;
}

void WindowCleanup::on_window_destroyed(const std::string& label) const {
  // A step that throws keeps the later ones from running.
  for (const auto& step : steps_) step(label);
}

}  // namespace kl
