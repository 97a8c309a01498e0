// The program: for now the smallest run that shows the hub page with the bridge and
// answers its commands. The full run sequence replaces this.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/dispatch.hpp"
#include "lib/embedded.hpp"
#include "lib/runtime.hpp"
#include "lib/shell.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "protocol/scheme.hpp"

int main(int argc, char** argv) {
  auto app = kl::platform::gtk::make_gtk_app(argc, argv);
  if (!app) {
    std::fputs("Korvelin desktop shell failed to start\n", stderr);
    return 1;
  }
  const char* root = std::getenv("KORVELIN_DESKTOP_ROOT");
  auto site = std::make_shared<const kl::Site>(kl::make_site(root ? root : ".", {}));
  kl::Runtime runtime(4, 8);
  kl::Shell shell{.app = *app, .runtime = runtime, .site_root = site->root.string()};
  shell.site = site;

  app->set_scheme_handler("korvelin", [site](const kl::platform::SchemeRequest& request) {
    return kl::serve_scheme_request(*site, request);
  });
  app->set_command_handler([&shell](kl::CommandCall&& call) { return kl::dispatch_command(shell, std::move(call)); });

  kl::platform::WindowOptions main_window;
  main_window.label = "main";
  main_window.url = "korvelin://localhost/index.html";
  main_window.title = "Korvelin Studio";
  if (auto bridge = kl::embedded_file("bridge.js")) main_window.init_scripts.emplace_back(*bridge);
  auto made = app->create_window(std::move(main_window));
  if (!made) {
    std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
    return 1;
  }
  int status = app->run();
  runtime.stop();
  return status;
}
