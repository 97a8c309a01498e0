/*
 * Brings up the one sign-in window: an open one is raised as it is, otherwise a new fixed-size
 * window is described and created. A build without sign-in is refused before either, and a failed
 * creation hands back its error text.
 */
#include "account/window.hpp"

#include "account/sign_in.hpp"
#include "account/state.hpp"
#include "base/embedded.hpp"
#include "base/labels.hpp"
#include "core/config.hpp"
#include "windows/app_windows.hpp"
#include "windows/shell_window.hpp"

namespace kl {

Status open_account_window(Account& account, const WindowKit& kit) {
  if (!account.enabled()) return fail(std::string(sign_in_off));
  auto& app = kit.app;
  if (auto* open = app.window(account_label)) {
    // The page in it keeps its state: a code being shown stays shown.
    open->unminimize();
    open->focus();
    return ok_status();
  }
  platform::WindowOptions o;
  o.label = std::string(account_label);
  o.url = start_url(".shell/account.html");
  if (auto dir = webview_data_dir()) o.data_dir = *dir;
  o.title = "Sign in to " + account.host();
  o.init_scripts.push_back(kit.shell_flags);
  if (auto bridge = embedded_file("bridge.js")) o.init_scripts.emplace_back(*bridge);
  o.inner_size = {460, 520};
  o.resizable = false;
  o.center = true;
  // The parent is named only while the hub is open; otherwise the window stands alone.
  if (app.window(hub_label)) o.parent = std::string(hub_label);
  auto made = app.create_window(std::move(o));
  if (!made) return fail(made.error());
  return ok_status();
}

}  // namespace kl
