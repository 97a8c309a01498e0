#pragma once
// A small world for shell tests: a temporary home with its XDG folders, a site root,
// the in-memory platform and a real runtime.
#include <memory>

#include "account/settings.hpp"
#include "app/commands.hpp"
#include "app/shell.hpp"
#include "base/runtime.hpp"
#include "core/config.hpp"
#include "core/startlog.hpp"
#include "files/grants.hpp"
#include "links/queues.hpp"
#include "platform/fake/fake_credentials.hpp"
#include "support/fake_platform.hpp"
#include "support/json_call.hpp"
#include "support/temp_folder.hpp"
#include "windows/suite.hpp"

namespace kltest {

using kl::test::ScopedEnv;
using kl::test::TempFolder;

inline std::string str_of(const std::filesystem::path& p) { return p.string(); }

struct ShellWorld {
  TempFolder dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "home/data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "home/config").string()};
  ScopedEnv root{"KORVELIN_DESKTOP_ROOT", (dir / "site").string()};
  FakeApp app;
  kl::Runtime runtime{2, 2};
  kl::platform::fake::FakeCredentialStore credentials;
  kl::Shell shell{app, runtime};
  // The account's website in `minimal_states`, in every build; the build's own when empty.
  std::string website;

  // Built once in shell_fixture.cpp: these instantiate the whole shell, which each test file
  // would otherwise compile again.
  ShellWorld();
  // With the runtime's pools as large as these (the shell's own, say).
  explicit ShellWorld(kl::RuntimeLimits limits);
  ~ShellWorld();

  // The states the commands need, without a whole setup.
  void minimal_states(bool suite_mode, kl::ShellConfig cfg = {});

  kl::RecordedReply call(const std::string& name, const std::string& window, kl::Json args = kl::Json::object());
};

}  // namespace kltest
