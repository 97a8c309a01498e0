#pragma once
// The platform double under the names the unit tests use.
#include "platform/fake/fake_app.hpp"

namespace kltest {
using kl::platform::fake::FakeApp;
using kl::platform::fake::FakeWindow;
}  // namespace kltest
