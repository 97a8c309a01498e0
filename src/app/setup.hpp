#pragma once
// Builds every facility's state in its fixed order, hands the launch arguments over and
// opens the hub window `main`.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kl {

struct Shell;

struct SetupInputs {
  std::vector<std::string> args;  // the process's arguments without the program path
  std::string cwd;                // empty when it cannot be read
};

// The whole setup; a failure to build the hub window ends it with that failure.
Status setup(Shell& shell, const SetupInputs& inputs);

// The shell is quitting: every wait on an outside party is told to end now, through its
// stop hook, without waiting for any of them. Called again on the way out, it does nothing
// new.
void stop_outside_waits(Shell& shell);

}  // namespace kl
