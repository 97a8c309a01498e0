#pragma once
// The window builder of the shell's own windows: page flags and bridge before the page's
// scripts, the minimum size, and the callbacks every shell window carries.
#include <string>

#include "platform/app.hpp"

namespace kl {

class Grants;
class PopupState;
class Runtime;

// What every shell window is built with; it outlives the windows.
struct WindowKit {
  platform::App& app;
  Runtime& runtime;
  Grants& grants;
  PopupState& popups;       // the pop-ups' entries and places
  std::string shell_flags;  // the page flags script
};

platform::WindowOptions build_shell_window(const WindowKit& kit, const std::string& label, const std::string& url,
                                           const std::string& title);

// The marks of page loads: the hub and app windows, every load.
void on_page_load(const std::string& label, bool finished);

// A pop-up ready to show, kept on a screen: one that shows less than 64 x 32 px on every
// monitor is shrunk to fit the hub's monitor (else the primary one) and centred on it.
void keep_popup_on_screen(platform::App& app, platform::Window& popup);

// The name a download proposes, as the Save panel's file name: valid text, and no "/" or
// control characters (the web server chose it).
std::string clean_download_name(std::string_view proposed);

// The app of a window label: "studio" for the hub, the slug of an app window, else "app".
std::string window_app_slug(std::string_view label);

}  // namespace kl
