#pragma once
// The shell context: the managed states that setup builds in its fixed order, owned for
// the life of the process. Handlers receive it; each state keeps its own lock.
// States are shared_ptr so this header needs only their declarations.
#include <memory>
#include <string>

namespace kl {
namespace platform {
class App;
}
class Runtime;
struct ShellConfig;
struct Site;
class Grants;
class LaunchQueues;
struct Suite;

struct Shell {
  platform::App& app;
  Runtime& runtime;

  std::string site_root;
  std::shared_ptr<Suite> suite;
  std::shared_ptr<const ShellConfig> cfg;  // portable replaced by the process's real decision
  std::shared_ptr<const Site> site;
  std::string shell_flags;  // the page flags script
  std::shared_ptr<Grants> grants;
  std::shared_ptr<LaunchQueues> launch;
};

}  // namespace kl
