// The sign-in window's builder on the platform double.
#include <gtest/gtest.h>

#include "account/window.hpp"
#include "account_fixture.hpp"
#include "files/grants.hpp"
#include "windows/popups.hpp"
#include "windows/shell_window.hpp"

using namespace kltest;

namespace {

TEST(AccountWindow, OneWindowAChildOfTheHubWithOnlyFlagsAndBridge) {
  AccountWorld w;
  kl::Grants grants;
  auto kit_popups = kl::read_popup_places(std::nullopt);
  kl::WindowKit kit{w.app, w.runtime, grants, *kit_popups, "flags();"};
  ASSERT_TRUE(kl::open_account_window(*w.account, kit));
  auto* made = w.app.fake("account");
  ASSERT_NE(made, nullptr);
  const auto& o = made->options;
  EXPECT_EQ(o.url, "korvelin://localhost/.shell/account.html");
  EXPECT_EQ(o.title, "Sign in to 127.0.0.1");
  EXPECT_EQ(o.inner_size, (kl::platform::Size{460, 520}));
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.center);
  EXPECT_EQ(o.parent, "main");
  EXPECT_EQ(o.min_size, (kl::platform::Size{0, 0}));
  // Order matters: the kit's own script comes first, so the flags are set before the second script
  // runs.
  ASSERT_EQ(o.init_scripts.size(), 2u);
  EXPECT_EQ(o.init_scripts[0], "flags();");
  // The four handlers are joined with "or", so a single one being set fails the check.
  EXPECT_FALSE(o.callbacks.page_loaded || o.callbacks.navigation || o.callbacks.new_window || o.callbacks.download)
      << "none of the shell windows' handlers";

  made->options.title = "kept";
  ASSERT_TRUE(kl::open_account_window(*w.account, kit));
  EXPECT_EQ(w.app.fake("account")->options.title, "kept") << "the second call builds nothing";
  // Asking again brings the open window forward: it is restored if minimized and given the focus.
  EXPECT_TRUE(made->unminimized);
  EXPECT_TRUE(made->is_focused);
}

TEST(AccountWindow, WithoutAHubNoParentAndOffWhenSignInIs) {
  AccountWorld w;
  // The hub is the window labelled "main"; with it gone the account window must still open, with
  // an empty parent.
  w.app.remove_window("main");
  kl::Grants grants;
  auto kit_popups = kl::read_popup_places(std::nullopt);
  kl::WindowKit kit{w.app, w.runtime, grants, *kit_popups, "flags();"};
  ASSERT_TRUE(kl::open_account_window(*w.account, kit));
  EXPECT_EQ(w.app.fake("account")->options.parent, "");

  // The last argument turns sign-in off in this world. The call must then return the error and
  // leave no window behind.
  AccountWorld off(nullptr, false, false);
  auto off_kit_popups = kl::read_popup_places(std::nullopt);
  kl::WindowKit off_kit{off.app, off.runtime, grants, *off_kit_popups, "flags();"};
  EXPECT_EQ(kl::open_account_window(*off.account, off_kit).error(), "off: this build has no sign-in");
  EXPECT_EQ(off.app.fake("account"), nullptr);
}

}  // namespace
